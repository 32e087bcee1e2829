// Large blocks kept for reuse. Memory fresh from the system costs a page
// fault (and the zeroing of a page) on its first touch, and giving it back
// costs the unmapping; an array of tens of megabytes that a task fills
// once, such as a large report's rows, spends a good part of its time
// there. Blocks of kReusedBlockMinimum bytes and more that are given back
// are kept, up to kReusedMemoryKept bytes (the oldest dropped first), for
// the next request that one of them covers without more than doubling it;
// TrimReusedBlocks gives back to the system those kept unused for their
// keeping time (kReusedBlockIdleSeconds, or less where the owner gives its
// block back for less), so that a server at rest holds none. Smaller
// requests go to the C heap. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

// Requests below this go straight to malloc / free.
constexpr size_t kReusedBlockMinimum = size_t(1) << 20;
// Bytes of kept blocks at most.
constexpr size_t kReusedMemoryKept = size_t(256) << 20;
// Seconds a block is kept unused before TrimReusedBlocks drops it.
constexpr int64_t kReusedBlockIdleSeconds = 30;
// ... and a block given back by an owner that needs such arrays only in
// bursts (the ordering of the counters tables that a save or flush links
// one after another): kept across the burst, not until the next one, which
// may be a day of log later, while the reading in between grows the
// process's peak.
constexpr int64_t kReusedBlockBriefSeconds = 2;

// A block of at least `bytes` bytes, 64-byte aligned. Throws std::bad_alloc.
void* TakeReusedBlock(size_t bytes);
// Gives back a block of TakeReusedBlock, with the `bytes` it was asked for,
// to be kept for `keepSeconds` unused at most. Null is ignored.
void GiveReusedBlock(void* block, size_t bytes,
                     int64_t keepSeconds = kReusedBlockIdleSeconds) noexcept;
// Unmaps the blocks kept unused for their keeping time or more (the master
// thread calls it once a second).
void TrimReusedBlocks() noexcept;
// Unmaps every kept block.
void DropReusedBlocks() noexcept;
// Bytes of blocks kept now.
size_t ReusedBytesKept() noexcept;
// Replaces the clock of the keeping times (seconds; a steady clock unless
// a test sets one); null restores it.
void SetReusedMemoryClockForTest(int64_t (*clock)());

// A standard allocator over TakeReusedBlock / GiveReusedBlock. Elements a
// vector adds without a value (resize, emplace_back()) are default-
// initialised: a plain struct or number is left as the memory holds it, not
// zeroed, because the arrays kept here are written in full by their owner
// right after, and zeroing tens of megabytes first would double the writes.
// Blocks it frees are kept for KeepSeconds.
template <typename T, int64_t KeepSeconds = kReusedBlockIdleSeconds>
struct ReusedBlockAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = ReusedBlockAllocator<U, KeepSeconds>;
    };

    ReusedBlockAllocator() = default;
    template <typename U>
    ReusedBlockAllocator(const ReusedBlockAllocator<U, KeepSeconds>&) noexcept {}

    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(TakeReusedBlock(count * sizeof(T)));
    }
    void deallocate(T* block, size_t count) noexcept {
        GiveReusedBlock(block, count * sizeof(T), KeepSeconds);
    }

    template <typename U>
    void construct(U* element) noexcept(noexcept(U())) {
        ::new (static_cast<void*>(element)) U;
    }
    template <typename U, typename... Args>
    void construct(U* element, Args&&... args) {
        ::new (static_cast<void*>(element)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const ReusedBlockAllocator<U, KeepSeconds>&) const noexcept {
        return true;
    }
};

template <typename T>
using ReusedVector = std::vector<T, ReusedBlockAllocator<T>>;
// For arrays needed in bursts (kReusedBlockBriefSeconds).
template <typename T>
using BriefReusedVector = std::vector<T, ReusedBlockAllocator<T, kReusedBlockBriefSeconds>>;
