// File objects, the incremental delete job and the synchronous tree walks.
#include "core/mg_file.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"

namespace {

// The tests run left to right and stop at the NUL, so a one-character name is never read past its
// end. Names such as ".git" or "..." are ordinary entries here.
bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What a walker needs to know of one path, without following a final link.
enum class Kind { kMissing, kFile, kDirectory, kLink };

// Any failure of the query comes back as kMissing. A caller that must tell a vanished entry from
// one it may not query has to look at errno before anything else changes it.
Kind QueryKind(const char* path, uint64_t* size = nullptr) {
    bool isDirectory = false, isLink = false;
    if (!MgxFile_Lstat(path, size, nullptr, &isDirectory, &isLink)) return Kind::kMissing;
    // Tested before the directory flag, so that a link is reported as a link whatever else the
    // query says about it.
    if (isLink) return Kind::kLink;
    return isDirectory ? Kind::kDirectory : Kind::kFile;
}

// Opens the listing of a directory that is not a symbolic link: a walker
// never leaves its tree through a link, also not at its start. Final slashes
// are ignored for the check (with one, the system resolves the link).
DirIterator* OpenDirNoFollow(const char* path) {
    // Stripping stops at one character, so "/" stays the root directory instead of becoming an
    // empty path.
    std::string plain(path);
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    if (QueryKind(plain.c_str()) == Kind::kLink) {
        // Gives callers that journal errno a meaningful reason, since no system call has failed at
        // this point.
        errno = ELOOP;
        return nullptr;
    }
    return OpenDir(plain.c_str());
}

// Closes a listing of a synchronous walk on every way out.
struct ScopedDir {
    DirIterator* it;
    ~ScopedDir() {
        if (it) CloseDir(it);
    }
};

// Copies path into a walk buffer: cut to kWalkPathBuffer - 1 characters,
// one final "/" or backslash removed.
std::string WalkStartPath(const char* path) {
    // strnlen bounds the read and the length together. Just one separator goes: "/data/logs/"
    // becomes "/data/logs", while "/data/logs//" keeps one slash.
    std::string start(path, strnlen(path, kWalkPathBuffer - 1));
    if (!start.empty() && (start.back() == '/' || start.back() == '\\')) start.pop_back();
    return start;
}

} // namespace

// ---------------------------------------------------------------------------
// cFile

cFile::cFile(const char* path)
    : m_bIsDirectory(false), m_bExists(false), m_bReserved(false), m_tModified(0), m_nSize(0) {
    // Set before the early returns, so that a null or overlong path leaves a valid object with
    // three empty strings.
    m_szPath[0] = m_szFilename[0] = m_szDirectory[0] = '\0';
    if (!path) return;
    size_t length = strlen(path);
    // A path of exactly 512 characters is accepted: the buffers have 513 bytes, which leaves room
    // for the NUL.
    if (length > kFilePathMax) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Pathname '%s' exceeds supported name length of %d",
                path, int(kFilePathMax));
        return;
    }
    memcpy(m_szPath, path, length + 1);
    if (strchr(m_szPath, '\\')) NormalizePathSeparators(m_szPath);
    // Only a drive letter is upper-cased: on this platform any other first
    // letter is part of a case-sensitive name.
    if (m_szPath[0] >= 'a' && m_szPath[0] <= 'z' && m_szPath[1] == ':')
        m_szPath[0] = char(m_szPath[0] - 'a' + 'A');

    // Splits at the last slash: "/var/log/a.txt" gives "/var/log" and "a.txt", "/a.txt" gives an
    // empty directory, and "logs/" gives an empty file name. Both parts are shorter than the
    // checked path, so the unbounded copies fit.
    const char* slash = strrchr(m_szPath, '/');
    if (slash) {
        size_t dirLength = size_t(slash - m_szPath);
        memcpy(m_szDirectory, m_szPath, dirLength);
        m_szDirectory[dirLength] = '\0';
        strcpy(m_szFilename, slash + 1);
    } else {
        strcpy(m_szFilename, m_szPath);
    }

    // The path can vanish between the two calls, so a failed stat takes the existence flag back.
    m_bExists = MgxFile_Exists(m_szPath);
    if (m_bExists) {
        uint64_t size = 0;
        bool reserved = false;
        if (MgxFile_Stat(m_szPath, &size, &m_tModified, &m_bIsDirectory, &reserved))
            m_nSize = m_bIsDirectory ? 0 : int64_t(size);
        else
            m_bExists = false;
    }
}

// ---------------------------------------------------------------------------
// Budget

bool IsJobBudgetExhausted(const JobBudget* budget) {
    // Reaching a limit counts as exhausted, so a limit of 0 is used up from the start. Run asks
    // only after a step, which is why even such a job moves forward.
    return budget->operationsDone >= budget->maxOperations ||
           budget->elapsedMilliseconds >= budget->maxMilliseconds;
}

// The difference is kept modulo 2^32 and so survives a wrap of the tick count during a run: a
// start of 0xFFFFFFF0 and a current tick of 0x10 give 32 milliseconds.
static void UpdateElapsed(JobBudget* budget) {
    budget->elapsedMilliseconds = MgxSystem_GetTickCount() - budget->startTick;
}

// ---------------------------------------------------------------------------
// AnyNode

AnyNode::AnyNode() : m_pNext(this), m_pPrev(this) {}

// Run and FreePending rely on this: deleting a node is all they do to take it off its list.
AnyNode::~AnyNode() { Unlink(); }

// Linking the node to itself afterwards makes a second call harmless and is what InList tests for.
void AnyNode::Unlink() {
    m_pPrev->m_pNext = m_pNext;
    m_pNext->m_pPrev = m_pPrev;
    m_pNext = m_pPrev = this;
}

ResultCode AnyNode::Init(AnyNode* node, const char* name, AnyNode* parent) {
    if (!node || !name || !*name) return RC_INVALID_ARGUMENT;
    node->Unlink();
    try {
        size_t length = strlen(name);
        // The length test keeps the name "/" whole; dropping its only character would leave an
        // empty name.
        if (length > 1 && name[length - 1] == '/') --length;
        node->m_sName.assign(name, length);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed allocating memory for AnyNode name '%s'",
                name);
        return RC_OUT_OF_MEMORY;
    }
    // A plain pointer without ownership. FullPath follows it, so a parent must outlive the path
    // building of its children; Run ensures this by finishing the subdirectories and files of a
    // directory before removing it.
    node->m_pParent = parent;
    return RC_SUCCESS;
}

ResultCode AnyNode::Append(AnyNode* head, AnyNode* node) {
    if (!head || !node) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Invalid parameter (missing)");
        return RC_INVALID_ARGUMENT;
    }
    // Inserting a node that is still linked elsewhere would leave its old neighbours pointing at
    // it and corrupt both lists.
    if (node->InList()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Invalid next/prev pointers in AnyNode '%s'",
                node->m_sName.c_str());
        return RC_FAILURE;
    }
    // Insertion directly behind the head makes the list a stack: the node added last is the first
    // one Run takes.
    node->m_pPrev = head;
    node->m_pNext = head->m_pNext;
    head->m_pNext->m_pPrev = node;
    head->m_pNext = node;
    return RC_SUCCESS;
}

ResultCode AnyNode::FullPath(const AnyNode* node, std::string* out, size_t extra) {
    // Each name counts one more character, for the slash after it or for the final NUL. "/data/x",
    // "sub" and "f.log" give 8 + 4 + 6 = 18, which is the 17 characters of "/data/x/sub/f.log" and
    // its NUL.
    size_t total = extra;
    for (const AnyNode* n = node; n; n = n->m_pParent) total += n->m_sName.size() + 1;
    try {
        out->clear();
        out->reserve(total);
        std::vector<const AnyNode*> chain;
        for (const AnyNode* n = node; n; n = n->m_pParent) chain.push_back(n);
        // The chain was collected from the leaf up, so it is read backwards to put the root first;
        // index 0 is the leaf and gets no slash after it.
        for (size_t i = chain.size(); i-- > 0;) {
            out->append(chain[i]->m_sName);
            if (i) out->push_back('/');
        }
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI,
                "Failed allocating memory for AnyNode full path starting at '%s'",
                node->m_sName.c_str());
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Files (and the base): remove, count the operation, done. A failure is
// counted and skipped unless the job stops on errors, in which case the node
// stays pending and is tried again by the next run.
ResultCode AnyNode::Step(JobBudget* budget) {
    ResultCode rc = RemoveFromFileSystem();
    if (rc != RC_SUCCESS) {
        ++m_pJob->m_nErrors;
        if (m_pJob->m_bStopOnError) {
            UpdateElapsed(budget);
            return rc;
        }
    }
    // A skipped failure uses up an operation as well, so a tree full of files that cannot be
    // deleted still respects the budget. A file left behind also makes the later removal of its
    // directory fail and be counted.
    ++budget->operationsDone;
    UpdateElapsed(budget);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// FileNode

ResultCode FileNode::RemoveFromFileSystem() {
    // Nodes store just their own name, and the path is put together from the parent chain when it
    // is needed. This keeps long lists of pending files small.
    std::string path;
    ResultCode rc = FullPath(this, &path, 0);
    if (rc != RC_SUCCESS) {
        if (m_pJob->m_bJournalFailures)
            JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed generating full path to remove file '%s'",
                    m_sName.c_str());
        return rc;
    }
    // A symbolic link is removed itself, never what it points to.
    if (!MgxFile_Remove(path.c_str())) {
        // Saved at once, before journalling can change errno.
        int error = errno;
        if (m_pJob->m_bJournalFailures)
            JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed deleting file '%s' (%d)", path.c_str(),
                    error);
        return RC_DELETE_FAILED;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// DirNode

DirNode::~DirNode() { CloseListing(); }

// Clearing the pointer lets both Step and the destructor call this without closing the listing
// twice.
void DirNode::CloseListing() {
    if (m_pListing) {
        CloseDir(m_pListing);
        m_pListing = nullptr;
    }
}

ResultCode DirNode::RemoveFromFileSystem() {
    std::string path;
    ResultCode rc = FullPath(this, &path, 0);
    if (rc != RC_SUCCESS) {
        if (m_pJob->m_bJournalFailures)
            JOURNAL(JL_ALW, JS_ERRO, JC_UTILI,
                    "Failed generating full path to remove directory '%s'", m_sName.c_str());
        return rc;
    }
    if (!MgxDir_Remove(path.c_str())) {
        int error = errno;
        if (m_pJob->m_bJournalFailures)
            JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed deleting directory '%s' (%d)",
                    path.c_str(), error);
        return RC_DELETE_FAILED;
    }
    return RC_SUCCESS;
}

ResultCode DirNode::InitReadDirectory(DirNode* node) {
    // The extra room is reserved up front so that adding an entry name to m_sPath normally needs
    // no new allocation. A longer name merely makes the string grow.
    ResultCode rc = FullPath(node, &node->m_sPath, kDirNodeEntryRoom);
    if (rc != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed generating full path to read directory '%s'",
                node->m_sName.c_str());
        return rc;
    }
    // Marks where the directory's own path ends; the reading loop cuts back to this length after
    // each entry.
    node->m_nPathLength = node->m_sPath.size();
    node->m_pListing = OpenDirNoFollow(node->m_sPath.c_str());
    if (!node->m_pListing) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed opening directory '%s' for deletion (%d)",
                node->m_sPath.c_str(), errno);
        return RC_NOT_FOUND;
    }
    return RC_SUCCESS;
}

// Turns entries into pending nodes without deleting anything. The position is kept in the open
// listing, so a call that ends with RC_STILL_RUNNING is continued at the next entry. m_sPath
// serves as the scratch buffer for entry paths and holds the bare directory path again between
// entries.
ResultCode DirNode::ReadDirectoryAndAddToLists(DirNode* node, JobBudget* budget) {
    NodeStack* job = node->m_pJob;
    for (;;) {
        const char* name = ReadDir(node->m_pListing);
        if (!name) return RC_JOB_FINISHED;
        if (!IsDotOrDotDot(name)) {
            node->m_sPath.resize(node->m_nPathLength);
            node->m_sPath.push_back('/');
            node->m_sPath.append(name);
            // Not followed: a link is a leaf of this tree, whatever it names.
            Kind kind = QueryKind(node->m_sPath.c_str());
            // This depends on errno as the failed query left it, so nothing may be called between
            // the two. ENOENT means the entry has vanished, which is fine for a delete; other
            // errors end the step.
            if (kind == Kind::kMissing && errno != ENOENT) {
                JOURNAL(JL_NOR, JS_ERRO, JC_UTILI, "Failed to stat path (%s) for deletion",
                        node->m_sPath.c_str());
                node->m_sPath.resize(node->m_nPathLength);
                return RC_NOT_FOUND;
            }
            // Cut back before the child is made, because the out-of-memory message below adds the
            // name itself.
            node->m_sPath.resize(node->m_nPathLength);
            // An entry gone since the listing was taken needs no deleting.
            if (kind != Kind::kMissing) {
                bool isDir = kind == Kind::kDirectory;
                AnyNode* child = nullptr;
                try {
                    if (isDir)
                        child = new DirNode();
                    else
                        child = new FileNode();
                } catch (const std::bad_alloc&) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed allocating memory for new %s (%s)'",
                            isDir ? "DirNode" : "FileNode",
                            (node->m_sPath + "/" + name).c_str());
                    return RC_OUT_OF_MEMORY;
                }
                // Needed before the node can run: its Step and RemoveFromFileSystem read the error
                // settings and counter through m_pJob.
                child->m_pJob = job;
                ResultCode rc = Init(child, name, node);
                if (rc != RC_SUCCESS) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed to 'Init' %s (%s)'",
                            isDir ? "DirNode" : "FileNode", name);
                    delete child;
                    return rc;
                }
                // A subdirectory lands above its parent on the directory stack and is therefore
                // handled first. Files and links go to the list headed by the job itself, which
                // Run empties before it picks another directory.
                Append(isDir ? &job->m_oDirs : static_cast<AnyNode*>(job), child);
            }
        }
        UpdateElapsed(budget);
        // Checked after the entry was handled, so each call takes in at least one entry. Reading
        // removes nothing and does not count as an operation; normally it is the time limit that
        // interrupts it.
        if (IsJobBudgetExhausted(budget)) return RC_STILL_RUNNING;
    }
}

// A directory is visited at least twice. The first visit opens and reads it and ends with
// RC_JOB_FINISHED, which leaves the node on its stack while its contents are deleted; the last
// one, in kReadyToRemove, removes the then emptied directory. The states carry the progress from
// one run to the next.
ResultCode DirNode::Step(JobBudget* budget) {
    switch (m_nState) {
    case kNotOpened: {
        ResultCode rc = InitReadDirectory(this);
        if (rc != RC_SUCCESS) {
            // The failed node stays on top of the directory stack, so Run does not get to its
            // ancestors, which could not be emptied anyway.
            m_nState = kFailed;
            return rc;
        }
        m_nState = kReading;
    }
        [[fallthrough]];
    case kReading: {
        ResultCode rc = ReadDirectoryAndAddToLists(this, budget);
        // The state remains kReading here, so the next step goes on with the listing that is
        // already open.
        if (rc != RC_JOB_FINISHED) return rc;
        m_nState = kRead;
    }
        [[fallthrough]];
    case kRead:
        // The listing and the path are given up before the wait for the contents, so a deep tree
        // does not pile up open directories.
        CloseListing();
        // Swapping with an empty string frees the buffer, whereas clear() would normally keep its
        // capacity.
        std::string().swap(m_sPath);
        m_nState = kReadyToRemove;
        return RC_JOB_FINISHED;
    case kReadyToRemove: {
        ResultCode rc = RemoveFromFileSystem();
        if (rc != RC_SUCCESS) {
            ++m_pJob->m_nErrors;
            if (m_pJob->m_bStopOnError) {
                UpdateElapsed(budget);
                m_nState = kFailed;
                return rc;
            }
        }
        // Counted even when the removal failed and was skipped, as for files.
        ++budget->operationsDone;
        UpdateElapsed(budget);
        m_nState = kDone;
        return RC_SUCCESS;
    }
    case kDone:
        return RC_SUCCESS;
    default:
        return RC_FAILURE;
    }
}

// ---------------------------------------------------------------------------
// NodeStack: the delete job

NodeStack::NodeStack(uint32_t maxOperations, uint32_t maxMilliseconds, bool journalFailures,
                     bool stopOnError)
    : m_bJournalFailures(journalFailures), m_bStopOnError(stopOnError) {
    m_oBudget.maxOperations = maxOperations;
    m_oBudget.maxMilliseconds = maxMilliseconds;
    m_pJob = this;
}

NodeStack::~NodeStack() { FreePending(); }

// Destructors touch list neighbours and never the parent pointer, so nodes can be freed in either
// order, parents before children included. Each delete unlinks the first node, which moves the
// loop on to the next.
void NodeStack::FreePending() {
    m_pCurrent = nullptr;
    while (m_pNext != this) delete m_pNext;
    while (m_oDirs.m_pNext != &m_oDirs) delete m_oDirs.m_pNext;
}

// Deletes depth first: pending files go first, then the newest directory. For a directory a
// holding file f and subdirectory b, with file g in b, the steps are read a, remove f, read b,
// remove g, remove b, remove a. That makes six steps but four operations, since reading is not
// counted.
ResultCode NodeStack::Run() {
    m_oBudget.operationsDone = 0;
    m_oBudget.elapsedMilliseconds = 0;
    m_oBudget.startTick = MgxSystem_GetTickCount();
    for (;;) {
        // Still set from the previous run only when the budget ran out while a directory was being
        // read; that directory is then continued before any file is taken.
        if (!m_pCurrent) {
            if (m_pNext != this)
                m_pCurrent = m_pNext;
            else if (m_oDirs.m_pNext != &m_oDirs)
                m_pCurrent = m_oDirs.m_pNext;
            else
                return RC_SUCCESS;
        }
        ResultCode rc = m_pCurrent->Step(&m_oBudget);
        if (rc == RC_SUCCESS) {
            // The node's destructor takes it off its list, so the next pick finds its successor.
            delete m_pCurrent;
            m_pCurrent = nullptr;
        } else if (rc == RC_STILL_RUNNING) {
            return RC_MORE_WORK;
        } else if (rc == RC_JOB_FINISHED) {
            // The node stays on its stack. Clearing the choice makes the next pass take the files
            // just found, then the subdirectories, and come back here last.
            m_pCurrent = nullptr;
        } else {
            // The node is still pending, and the next run chooses afresh from the lists.
            m_pCurrent = nullptr;
            return rc;
        }
        // The tree is gone: say so now rather than on an empty next run.
        if (m_pNext == this && m_oDirs.m_pNext == &m_oDirs) return RC_SUCCESS;
        // With 100 operations per run and enough time, a directory of 250 files takes three runs:
        // 100 files, 100 files, then 50 files and the directory itself.
        if (IsJobBudgetExhausted(&m_oBudget)) return RC_MORE_WORK;
    }
}

ResultCode CreateDirectoryDeleteJob(NodeStack** job, const char* path, uint32_t maxOperations,
                                    uint32_t maxMilliseconds, bool journalFailures,
                                    bool stopOnError) {
    if (!job || !path || !*path) return RC_INVALID_ARGUMENT;
    NodeStack* stack = new (std::nothrow) NodeStack(maxOperations, maxMilliseconds,
                                                    journalFailures, stopOnError);
    if (!stack) return RC_OUT_OF_MEMORY;
    stack->FreePending();
    DirNode* root = new (std::nothrow) DirNode();
    if (!root) {
        delete stack;
        return RC_OUT_OF_MEMORY;
    }
    root->m_pJob = stack;
    // The root has no parent, which ends the walk in FullPath; its name is the entire start path.
    ResultCode rc = AnyNode::Init(root, path, nullptr);
    if (rc != RC_SUCCESS) {
        // The root is not in a list yet, so destroying the job would not free it.
        delete root;
        delete stack;
        return rc == RC_INVALID_ARGUMENT ? rc : RC_OUT_OF_MEMORY;
    }
    // Cannot fail, as both pointers are set and the new node is unlinked. From here on the job
    // owns the root.
    AnyNode::Append(&stack->m_oDirs, root);
    *job = stack;
    return RC_SUCCESS;
}

ResultCode RunDirectoryDeleteJob(NodeStack* job) {
    if (!job) return RC_INVALID_ARGUMENT;
    return job->Run();
}

// Takes the address of the caller's pointer so that it can be cleared; a second call then returns
// RC_INVALID_ARGUMENT instead of freeing twice.
ResultCode DestroyDirectoryDeleteJob(NodeStack** job) {
    if (!job || !*job) return RC_INVALID_ARGUMENT;
    delete *job;
    *job = nullptr;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Synchronous walks

int64_t GetDirectorySize(const char* path, const std::atomic<bool>* cancel) {
    if (!path || strlen(path) < 3 || !MgxFile_Exists(path)) return 0;
    std::string start = WalkStartPath(path);
    int64_t total = 0;
    try {
        // Paths in this list end in "/", so that an entry name can be appended directly. The
        // explicit list replaces recursion, and the depth of the tree costs no call stack.
        std::vector<std::string> toRead{start + "/"};
        std::string entryPath;
        while (!toRead.empty()) {
            std::string dirPath = std::move(toRead.back());
            toRead.pop_back();
            ScopedDir dir{OpenDirNoFollow(dirPath.c_str())};
            if (!dir.it) {
                // A directory at any depth that cannot be opened ends the walk, and the caller
                // gets the sum reached so far. For a start path that is a link this is 0.
                JOURNAL(JL_ALW, JS_ERRO, JC_UTILI,
                        "Failure reading directory during size calculation: %s", start.c_str());
                return total;
            }
            while (const char* name = ReadDir(dir.it)) {
                // Asked for every entry, so a cancel takes effect inside large directories too.
                // Relaxed order is enough because the flag guards no other data.
                if (cancel && cancel->load(std::memory_order_relaxed)) return 0;
                // Hidden names (and "." and "..") are not part of the size.
                if (name[0] == '.') continue;
                entryPath = dirPath;
                entryPath.append(name);
                // The limit includes the NUL, so the longest path taken is 511 characters.
                if (entryPath.size() >= kWalkPathBuffer) continue;
                uint64_t size = 0;
                Kind kind = QueryKind(entryPath.c_str(), &size);
                if (kind == Kind::kDirectory)
                    toRead.push_back(entryPath + "/");
                else if (kind == Kind::kFile)
                    total += int64_t(size);
            }
        }
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failure calculating size on disk: %s", start.c_str());
    }
    return total;
}

bool DeleteDirectory(const char* path) {
    // Comes before the length check, so a short path that does not exist still counts as deleted.
    if (!path || !MgxFile_Exists(path)) return true;
    if (strlen(path) < 3) return false;
    std::string start = WalkStartPath(path);
    try {
        // Directories are noted when they are found, always after their parent, and removed once
        // the whole walk is over.
        std::vector<std::string> toRemove{start};
        std::vector<std::string> toRead{start + "/"};
        std::string entryPath;
        while (!toRead.empty()) {
            std::string dirPath = std::move(toRead.back());
            toRead.pop_back();
            ScopedDir dir{OpenDirNoFollow(dirPath.c_str())};
            if (!dir.it) {
                JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failure reading directory during delete: %s",
                        start.c_str());
                // Files met so far are already deleted by now, but no directory has been removed
                // yet.
                return false;
            }
            while (const char* name = ReadDir(dir.it)) {
                if (IsDotOrDotDot(name)) continue;
                entryPath = dirPath;
                entryPath.append(name);
                if (entryPath.size() >= kWalkPathBuffer) {
                    // Beyond the walk's path buffer: left in place, so its
                    // directory stays too.
                    JOURNAL(JL_NOR, JS_WARN, JC_UTILI, "Failure deleting file: %s",
                            entryPath.c_str());
                    continue;
                }
                Kind kind = QueryKind(entryPath.c_str());
                // Something else removed the entry after it was listed, so nothing is left to do.
                if (kind == Kind::kMissing) continue;
                if (kind == Kind::kDirectory) {
                    toRemove.push_back(entryPath);
                    toRead.push_back(entryPath + "/");
                } else if (!MgxFile_Remove(entryPath.c_str())) {
                    // Links are removed as themselves, never followed.
                    JOURNAL(JL_NOR, JS_WARN, JC_UTILI, "Failure deleting file: %s",
                            entryPath.c_str());
                }
            }
        }
        // Going backwards removes children before parents. If a holds b and c, and b holds d, the
        // list is a, b, c, d and the removal order d, c, b, a.
        for (size_t i = toRemove.size(); i-- > 0;) {
            // A directory that is already gone is not worth an entry. One that stays, perhaps
            // because a file in it could not be deleted, is journalled and does not change the
            // result.
            if (!MgxDir_Remove(toRemove[i].c_str()) && MgxFile_Exists(toRemove[i].c_str()))
                JOURNAL(JL_DEB, JS_WARN, JC_UTILI, "Failure deleting directory: %s",
                        toRemove[i].c_str());
        }
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failure deleting directory from disk: %s",
                start.c_str());
        return false;
    }
    return true;
}
