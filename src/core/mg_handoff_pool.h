// Blocks that one thread makes and others give back. A log reader copies
// every entry it queues (a kilobyte or two each) and queues them in batches
// (tens of kilobytes each), and the processor tasks free both on their own
// threads; through the C heap each such block crosses arenas under a lock,
// and the reader's heap keeps growing into fresh pages and shrinking again.
// Given back here, a block goes onto a shared list that the next thread
// short of blocks of its size takes whole, so blocks are reused without a
// lock. At most kHandoffPoolKept bytes of a size class wait on its shared
// list; blocks beyond that go back to a memory space of the pool's own,
// which also makes new ones, and blocks above the largest size class come
// from the C heap. A list once taken is its taker's and no longer counted:
// the blocks a reader holds for its next entries do not send the blocks
// the processors give back meanwhile to the space, from which the reader
// would take them again under the space's lock. The space
// starts with kHandoffPoolReserve bytes, made present by threads of their
// own as the pool is first used. Every function may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of given-back blocks of a size class that wait on its shared list
// at most. Every thread that makes entry copies (a reader and the helpers
// that tokenize ahead of it) takes a whole list when it runs short, so as
// many times this much can be held apart from the queued copies.
constexpr size_t kHandoffPoolKept = size_t(1) << 20;
// Bytes the pool's space starts with. A reader that starts a log runs ahead
// of processors still opening their first tables and takes a fresh block
// for nearly every entry: the first touch of that memory took a third to
// half of its time then, while the processors' cores stood idle. The pool
// holds about this much at its peak with a million-line log (the queued
// copies' limit, kQueuedBytesLimit, and the lists kept); the memory stays
// with the process while it is in use (see TrimHandoffPool).
constexpr size_t kHandoffPoolReserve = size_t(64) << 20;
// Seconds without a block taken from the shared lists or the pool's space
// after which TrimHandoffPool gives the pool's memory back.
constexpr int64_t kHandoffIdleSeconds = 30;

// A block of at least `bytes` bytes, 16-byte aligned; null when memory runs
// out.
void* TakeHandoffBlock(size_t bytes) noexcept;
// Gives back a block of TakeHandoffBlock (null is ignored).
void GiveHandoffBlock(void* block) noexcept;
// Bytes of the blocks waiting on the shared list of the size class that
// serves `bytes` now (0 above the largest class); the blocks a thread took
// and holds are not counted. While threads give and take, a few blocks a
// taker just took may still count.
size_t HandoffBytesKept(size_t bytes) noexcept;

// Once the pool has been idle kHandoffIdleSeconds (no block taken from a
// shared list or made anew), frees the blocks waiting on the shared lists
// and gives the pool's free memory, its reserve included, back to the
// system: a server that has read its logs should not keep the peak of its
// readers' copies. Blocks a thread still holds on its own stay. The master
// thread calls it once a second; it does nothing more until the pool is
// used again.
void TrimHandoffPool() noexcept;
// Bytes the pool's space holds from the system now.
size_t HandoffPoolFootprint() noexcept;
// Replaces the clock of the idle time (seconds; a steady clock unless a
// test sets one); null restores it.
void SetHandoffPoolClockForTest(int64_t (*clock)());
