// File objects and directory walkers.
//
// cFile splits a path and records what the file system says about it. The
// incremental delete job removes a directory tree in small slices so that a
// task phase never blocks for long; GetDirectorySize and DeleteDirectory walk
// a tree in one call. None of the walkers follows a symbolic link: a link
// inside the tree is removed (or, for the size, ignored) as the link itself,
// so nothing outside the tree is ever read or deleted.
//
// Journal entries of this file use the component UTILI.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/mg_result.h"

// Longest path a cFile accepts (characters, without the terminator).
constexpr size_t kFilePathMax = 512;
// Room a DirNode keeps after its path for one entry: "/", a name of up to
// 259 bytes and the terminator.
constexpr size_t kDirNodeEntryRoom = 261;
// GetDirectorySize and DeleteDirectory build entry paths in buffers of this
// size; start paths are cut to kWalkPathBuffer - 1 characters and entry
// paths that would not fit are skipped.
constexpr size_t kWalkPathBuffer = 512;
// Budget value that never runs out.
constexpr uint32_t kJobBudgetUnlimited = 0xFFFFFFFFu;

// A path and what the file system said about it when the object was made.
// A plain value: holds no file open.
class cFile {
public:
    // path: UTF-8, may be null (gives the empty object). Backslashes become
    // "/" and a lower-case drive letter ("c:") is upper-cased. A path longer
    // than kFilePathMax journals and gives the empty object.
    explicit cFile(const char* path);

    const char* GetPathname() const { return m_szPath; }
    const char* GetFilename() const { return m_szFilename; }
    // The text before the last "/", empty when the path has none.
    const char* GetDirectory() const { return m_szDirectory; }
    // Bytes; 0 for a directory or a missing path.
    int64_t GetSize() const { return m_nSize; }
    time_t GetModifiedTime() const { return m_tModified; }
    bool IsDirectory() const { return m_bIsDirectory; }
    bool Exists() const { return m_bExists; }

private:
    char m_szPath[kFilePathMax + 1];
    char m_szFilename[kFilePathMax + 1];
    char m_szDirectory[kFilePathMax + 1];
    bool m_bIsDirectory;
    bool m_bExists;
    bool m_bReserved;
    time_t m_tModified;
    int64_t m_nSize;
};

// The budget of one run of a delete job.
struct JobBudget {
    uint32_t maxOperations;   // removals allowed per run
    uint32_t operationsDone;  // removals in this run
    uint32_t maxMilliseconds; // time allowed per run
    uint32_t elapsedMilliseconds;
    uint32_t startTick;       // tick count at the start of the run
};

// True when the operations done or the elapsed time reached their maximum.
bool IsJobBudgetExhausted(const JobBudget* budget);

class NodeStack;
struct DirIterator;

// A walker node: one pending file or directory of a delete job. A node lives
// in at most one of its job's two lists; a node in no list links to itself.
class AnyNode {
public:
    AnyNode();
    // Leaves its list and frees its name.
    virtual ~AnyNode();
    AnyNode(const AnyNode&) = delete;
    AnyNode& operator=(const AnyNode&) = delete;

    // Deletes the node's file-system object; the base does nothing.
    virtual ResultCode RemoveFromFileSystem() { return RC_SUCCESS; }
    // One unit of work: 0 done (the node can be destroyed), 31 the budget ran
    // out while reading, 32 the directory was read, or a failure code.
    virtual ResultCode Step(JobBudget* budget);

    // Takes the node out of any list, sets its name (one final "/" dropped)
    // and parent. 28 for a null or empty name, 2 out of memory.
    static ResultCode Init(AnyNode* node, const char* name, AnyNode* parent);
    // Inserts node right after head. 28 for no node, 1 when it is already
    // in a list.
    static ResultCode Append(AnyNode* head, AnyNode* node);
    // out = the names from the root down joined by "/", with extra bytes of
    // room after the terminator. 0, or 2 out of memory.
    static ResultCode FullPath(const AnyNode* node, std::string* out, size_t extra);

    const std::string& Name() const { return m_sName; }
    bool InList() const { return m_pNext != this; }

protected:
    void Unlink();

    NodeStack* m_pJob = nullptr;
    std::string m_sName;
    AnyNode* m_pParent = nullptr;
    AnyNode* m_pNext;
    AnyNode* m_pPrev;

    friend class NodeStack;
    friend class DirNode;
    friend ResultCode CreateDirectoryDeleteJob(NodeStack**, const char*, uint32_t, uint32_t,
                                               bool, bool);
};

class FileNode : public AnyNode {
public:
    // Deletes the file (or link): 0, or 13 when the delete failed.
    ResultCode RemoveFromFileSystem() override;
};

class DirNode : public AnyNode {
public:
    enum State { kNotOpened = 0, kReading = 1, kRead = 2, kReadyToRemove = 3, kDone = 4,
                 kFailed = 5 };

    ~DirNode() override;
    // Removes the (empty) directory: 0, or 13 when that failed.
    ResultCode RemoveFromFileSystem() override;
    ResultCode Step(JobBudget* budget) override;

    // Builds the path and opens the listing. 0; the FullPath error; 20 when
    // the directory cannot be opened (also when it is a symbolic link).
    static ResultCode InitReadDirectory(DirNode* node);
    // Reads entries into the job's lists until the budget runs out (31),
    // the listing ends (32), an entry cannot be queried (20) or memory runs
    // out (2).
    static ResultCode ReadDirectoryAndAddToLists(DirNode* node, JobBudget* budget);

    int GetState() const { return m_nState; }

private:
    void CloseListing();

    int m_nState = kNotOpened;
    DirIterator* m_pListing = nullptr;
    std::string m_sPath; // full path, with room for one more component
    size_t m_nPathLength = 0;
};

// The delete job. Its own links are the head of the file list; m_oDirs is
// the head of the directory list. Both lists are stacks.
class NodeStack : public AnyNode {
public:
    NodeStack(uint32_t maxOperations, uint32_t maxMilliseconds, bool journalFailures,
              bool stopOnError);
    ~NodeStack() override;

    // Failed deletions so far.
    int ErrorCount() const { return m_nErrors; }
    // Frees every pending node.
    void FreePending();

    // Runs the job within its budget (see RunDirectoryDeleteJob).
    ResultCode Run();

private:
    AnyNode m_oDirs;
    AnyNode* m_pCurrent = nullptr;
    JobBudget m_oBudget{};
    bool m_bJournalFailures;
    bool m_bStopOnError;
    int m_nErrors = 0;

    friend class AnyNode;
    friend class FileNode;
    friend class DirNode;
    friend ResultCode CreateDirectoryDeleteJob(NodeStack**, const char*, uint32_t, uint32_t,
                                               bool, bool);
};

// Creates a job that deletes the tree at path (the directory itself too).
// 0 with *job set (the caller owns it and frees it with
// DestroyDirectoryDeleteJob); 28 for a null or empty path (*job untouched);
// 2 when the job cannot be created.
ResultCode CreateDirectoryDeleteJob(NodeStack** job, const char* path, uint32_t maxOperations,
                                    uint32_t maxMilliseconds, bool journalFailures,
                                    bool stopOnError);
// One run: 0 when the tree is gone; 33 when the budget of this run is used
// up; another code when a step failed (the job keeps its pending nodes and
// the next run continues; a directory that could not be opened makes every
// later run return 1). Every run does at least one unit of work.
ResultCode RunDirectoryDeleteJob(NodeStack* job);
// Frees the job and its pending nodes and clears *job; nothing on disk is
// touched. 28 for a null job.
ResultCode DestroyDirectoryDeleteJob(NodeStack** job);

// Total bytes of the regular files in the tree below path, leaving out names
// that begin with "." and everything below them. Symbolic links are neither
// followed nor counted. 0 for a path shorter than 3 characters, a missing
// path, or as soon as *cancel (may be null) is set by any thread.
int64_t GetDirectorySize(const char* path, const std::atomic<bool>* cancel);

// Deletes the tree at path in one call. True when the tree was walked (also
// when single items could not be removed, and for a path that does not
// exist); false for a path shorter than 3 characters, a directory that
// cannot be listed, or exhausted memory.
bool DeleteDirectory(const char* path);
