// The settings tree in memory: CfgNode records, their two child orders, the
// per-tree lock, change stamps, path look-ups, typed values, structural edits,
// copies and comparisons.
//
// Locking. A tree's lock lives on its root (CreateTreeLock). Every read or
// write of a shared tree (CfgTree::sm_settingsTree, CfgTree::sm_volatileTree)
// happens between LockTree and UnlockTree on any node of that tree; the lock
// is re-entrant (each LockTree needs its UnlockTree). Code that holds both
// long-lived trees takes the settings tree's lock first and the volatile
// tree's second, and releases them in reverse (ScopedBothTreesLock does so).
// Detached trees have no lock and belong to the thread that built them until
// they are attached under the target tree's lock. None of the operations
// below lock by themselves.
//
// Names from outside. Path look-ups (FindPath, Find, FindOrCreate,
// GetChildValue, SetChildValue) parse their text: ".", "=", "[" and "\" in
// an element change which node is reached. A name that comes from outside
// (a user name, a database name, a session id, a posted field) is never put
// into a path or a format: descend by exact name with FindChild or
// FindChildPath, then use path look-ups only for the constant rest.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

struct SchemaRule;
class Mutex;

// Datatype codes of a node's rule.
enum CfgDatatype : int {
    CFG_DT_UNDEFINED = 0,
    CFG_DT_BOOLEAN = 1,
    CFG_DT_DATETIME = 2,
    CFG_DT_INTEGER = 3,
    CFG_DT_REALNUM = 4,
    CFG_DT_STRING = 5,
    CFG_DT_VECTOR = 6,
    CFG_DT_KEYMAP = 7,
};

// Room a child vector is created with.
constexpr size_t kCfgChildVectorInitial = 12;
// Scratch buffers that numbers and times are formatted into.
constexpr size_t kCfgNumberBufferSize = 32;
// The formatted UTC time form of time values ("07/04/2021 13:05:09").
constexpr const char* kCfgTimeFormat = "%m/%d/%Y %H:%M:%S";
// The heap tag of a live node; the first byte becomes '!' on destruction.
constexpr const char kCfgNodeTag[8] = "=CFGNOD";

class CfgNode {
public:
    // Makes a detached node. A null text leaves the field empty.
    CfgNode(const char* name, const char* value);
    CfgNode(std::string_view name, std::string_view value);
    // Destroys the subtree; an attached node first unlinks itself from its
    // parent (stamping it, unless the node has the no-touch flag).
    ~CfgNode();
    CfgNode(const CfgNode&) = delete;
    CfgNode& operator=(const CfgNode&) = delete;

    // Destroys *node and nulls the pointer; nothing for a null pointer.
    static void DeleteNode(CfgNode** node);

    // ---- fields -----------------------------------------------------------
    const std::string& Name() const { return m_name; }
    const std::string& Value() const { return m_value; }
    const std::string& GetSchemaPath() const { return m_schemaPath; }
    CfgNode* GetParent() const { return m_parent; }
    CfgNode* GetRoot();
    uint64_t GetAge() const { return m_age; }
    uint32_t GetVersion() const { return m_version; }
    int64_t GetChangeTime() const { return m_changeTime; }
    const SchemaRule* GetRule() const { return m_rule; }
    bool GetDirectoryFlag() const { return m_directory; }
    void SetDirectoryFlag(bool on) { m_directory = on; }
    bool GetNoTouchFlag() const { return m_noTouch; }
    void SetNoTouchFlag(bool on) { m_noTouch = on; }
    bool HasValidTag() const { return m_tag[0] == kCfgNodeTag[0]; }
    int GetChildCount() const { return m_byAge ? int(m_byAge->size()) : 0; }
    bool HasChildren() const { return GetChildCount() > 0; }

    // ---- tree lock --------------------------------------------------------
    // Gives this root a re-entrant lock unless it has one; true when it has
    // one afterwards. False on a node that has a parent.
    bool CreateTreeLock();
    // Frees this root's lock; the owner of a long-lived root calls it when
    // no thread can hold the lock any more.
    void DestroyTreeLock();
    bool HasTreeLock() const { return m_lock != nullptr; }
    // Enter / leave the lock of the topmost ancestor; nothing when it has none.
    void LockTree();
    void UnlockTree();
    // How many times the calling thread holds CfgTree::sm_settingsTree's lock
    // (for checks that slow work runs outside it).
    static int SettingsTreeLocksHeld();
    // When *held is not null: leaves its root's lock and nulls *held, so a
    // lock is left exactly once on an early exit.
    static void ReleaseTreeLock(CfgNode** held);

    // ---- children (insertion order) ---------------------------------------
    // The usual walk: for (c = n->GetFirstChild(i); c; c = n->GetNextChild(i)).
    // At either end the result is null and the index stays where it was.
    CfgNode* GetFirstChild(int& index) const;
    CfgNode* GetNextChild(int& index) const;
    CfgNode* GetLastChild(int& index) const;
    CfgNode* GetPrevChild(int& index) const;
    CfgNode* GetChildByIndex(int index) const;
    // The child with exactly this name (bytes, with case), or null. Never
    // parses the name: the look-up to use for names from outside.
    CfgNode* FindChild(const char* name) const;
    CfgNode* FindChild(std::string_view name) const;
    // The children in name order (plain byte order, shorter name first);
    // sorted on each call.
    std::vector<CfgNode*> ChildrenByName() const;
    // The first child (insertion order) whose value equals the text, or null.
    CfgNode* FindChildByValue(std::string_view value) const;
    // Descends by exact names, one level per name (no parsing). With create,
    // missing levels are added with empty values (AddNode); null when a level
    // is missing (without create), a name is empty, or an addition fails.
    CfgNode* FindChildPath(std::initializer_list<std::string_view> names, bool create = false);

    // ---- datatypes --------------------------------------------------------
    int GetNodeDatatype() const;  // the rule's datatype, 0 without a rule
    static const char* DatatypeName(int datatype);  // "INVALID" outside 0..7
    static const char* RuleDatatypeName(const SchemaRule* rule);
    // "BOOLEAN".."KEYMAP" without regard to case; anything else gives 0.
    static int DatatypeFromName(const char* name);

    // ---- stamps -----------------------------------------------------------
    // Stamps this node and every ancestor with the next counter value and the
    // current time; nothing at all when this node has the no-touch flag.
    // Returns this node's version afterwards.
    uint32_t TouchNodeVersion();
    // The process-wide change counter; advanced atomically, never yields 0.
    static std::atomic<uint32_t> sm_versionCounter;
    static uint32_t NextVersion();
    // The clock of the change times (seconds since 1970 UTC); tests replace it.
    using ClockFn = int64_t (*)();
    static ClockFn sm_clock;

    // A node keeps its directory flag only when it has no parent or its
    // parent has the flag; applied top down over the subtree. An insertion
    // applies it to the parent and the inserted subtree (the parent's whole
    // subtree only when the parent's own flag changes).
    void NormalizeDirectoryFlags();
    // Clears the no-touch flag over the subtree.
    void ClearNoTouchFlag();
    // Destroys all children; stamps unless this node is being destroyed or
    // has the no-touch flag (also when there were none).
    void DeleteChildren();

    // ---- paths and look-up ------------------------------------------------
    // Walks a literal dotted path ("\." and "\"" escape inside an element) by
    // exact names; with create, missing levels are added with empty values.
    CfgNode* FindPath(const char* path, bool create);
    // Formats the path and resolves its tokens: "name", "name=value" (the
    // child with that name and value), "=value" (the first child with that
    // value), "[name]=value" (the first child whose own child 'name' has that
    // value). No escapes. FindOrCreate creates missing plain names (printing
    // each created name on a line of the standard output) and nothing else.
    // The arguments become path syntax: never pass names from outside (use
    // FindChild / FindChildPath), never pass outside text as the format.
    CfgNode* Find(const char* format, ...) __attribute__((format(printf, 2, 3)));
    CfgNode* FindOrCreate(const char* format, ...) __attribute__((format(printf, 2, 3)));
    CfgNode* FindImpl(bool create, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

    // "settings.preferences.server": the names from the root down to this
    // node. False (and empty) only when memory runs out.
    bool BuildNodePath(std::string& path) const;
    // BuildNodePath for messages; "...." + name when it fails. Never fails.
    void GetNodePath(std::string& path) const;
    std::string GetNodePath() const;
    // What the journal may show of a node. A node below "sessions" is named
    // by a session id and holds its token, both bearer credentials: the id
    // is masked in paths and names, every value below it masked, and a
    // secret's value (ValueForJournal) masked anywhere.
    bool IsBelowSessions() const;
    std::string JournalPath() const;
    const char* JournalName() const;
    const char* JournalValue() const;
    // The names of the nodes with the directory flag from below the root
    // down to this node, joined by "/" ("databases/db1"); empty for a root.
    std::string& GetDirectoryPath(std::string& path) const;

    // Readers by literal path (FindPath without create). True only when the
    // node exists (and, for typed forms, its value parses); otherwise the
    // default is stored. The buffer form copies at most size - 1 bytes and
    // always terminates; it needs a buffer and size >= 1.
    bool GetChildValue(char* buffer, size_t size, const char* path, const char* def);
    bool GetChildValue(std::string& out, const char* path, const char* def);
    bool GetChildValue(bool& out, const char* path, bool def);
    bool GetChildValue(int& out, const char* path, int def);
    bool GetChildValue(unsigned& out, const char* path, unsigned def);
    bool GetChildValue(int64_t& out, const char* path, int64_t def);
    bool GetChildValue(double& out, const char* path, double def);
    // Seconds (time_t) by path: false with the output unchanged when missing
    // or not numeric.
    bool GetChildValue(int64_t& seconds, const char* path);
    bool GetChildValue_time_Formatted(int64_t& seconds, const char* path, int64_t def);

    // Writers by literal path (FindPath with create, then SetNodeValue with
    // touch); false, with a journal entry, on failure.
    bool SetChildValue(const char* path, const char* value);
    bool SetChildValue(const char* path, bool value);
    bool SetChildValue(const char* path, int value);
    bool SetChildValue(const char* path, int64_t value);
    bool SetChildValue(const char* path, double value);
    bool SetChildValue_time_Formatted(const char* path, int64_t seconds);
    // Finds or creates the path and stamps it; the new version (the old one
    // for a no-touch node), 0 when the path cannot be made.
    uint32_t TouchChildVersion(const char* path);

    // ---- values -----------------------------------------------------------
    bool GetNodeName(std::string& out) const;
    bool GetNodeName(char* buffer, size_t size) const;  // false: null buffer / size 0
    bool GetNodeValue(std::string& out) const;
    bool GetNodeValue(char* buffer, size_t size) const;
    // Three-way byte comparison of the value with the text (null = "").
    int CompareNodeValue(const char* text) const;
    // The value with "\n", "\r", "\t" turned into control characters.
    bool GetNodeFormattedValue(std::string& out) const;
    // The value; a value that begins with "_" is a language key and gives the
    // user's text for it when the language look-up knows one.
    bool GetNodeTranslatedValue(const char* userName, std::string& out) const;
    // Typed readers: blanks skipped, trailing text ignored. True and the
    // output stored when the value parses; else false, output unchanged.
    // The int64 form also serves time_t values (seconds since 1970).
    bool GetNodeValue(bool& out) const;
    bool GetNodeValue(int& out) const;
    bool GetNodeValue(unsigned& out) const;
    bool GetNodeValue(int64_t& out) const;
    bool GetNodeValue(uint64_t& out) const;
    bool GetNodeValue(double& out) const;
    bool GetNodeValue_time_Formatted(int64_t& seconds) const;
    int GetNodeIntValue(int def) const;
    // Replaces the value; with touch (and no no-touch flag) stamps the node
    // and its ancestors, also when the value did not change.
    bool SetNodeValue(const char* value, bool touch = true);
    bool SetNodeValue(int value);
    bool SetNodeValue(int64_t value);
    // The UTC time formatted with kCfgTimeFormat; 0 means now.
    bool SetNodeValue_time_Formatted(int64_t seconds);
    // The language look-up of translated values: a newly allocated text for
    // the key in the user's language (freed with free), or null for none.
    // Until one is installed, translated values are the keys themselves.
    using TranslateFn = char* (*)(const char* key, const char* userName);
    static TranslateFn SetTranslateLookup(TranslateFn lookup);

    // ---- editing ----------------------------------------------------------
    // Makes a node, attaches it below parent when one is given (replacing a
    // same-named child), then binds the schema's rule. Null on failure.
    static CfgNode* CreateNode(const char* name, const char* value, CfgNode* parent,
                               const char* schemaPath);
    // Sets the value of this node's child of that name (stamping it even
    // when unchanged), or creates the child. Null on failure.
    CfgNode* AddNode(const char* name, const char* value);
    CfgNode* AddNode(const char* name, int value);
    CfgNode* AddNode(const char* name, int64_t value);
    // Links a detached node below this node (replacing a same-named child,
    // whose age it takes). Returns the node, or null when it has a parent,
    // when this node lies inside its subtree, or when memory runs out.
    CfgNode* AttachNode(CfgNode* node);
    bool InsertSelfAsChildOf(CfgNode* parent);
    // Unlinks this node from its parent (stamping it and its former
    // ancestors unless it has the no-touch flag); it keeps its subtree.
    void RemoveSelfAsChild();
    CfgNode* DetachNode();
    // Renames; refused (false) when a sibling has the new name or the name
    // is empty. The same name is true with no stamp.
    bool SetNodeName(const char* name);
    bool ChangeSelfAsChild(const char* name);
    // Binds a rule: any rule to a node without one (null binds the default
    // STRING rule, with a warning); afterwards only STRING -> KEYMAP.
    bool SetNodeRuleAndType(const SchemaRule* rule);

    // Saves the trunk of the persisted tree that holds this node, below
    // sm_settingsDirectory. Call with the settings tree's lock held.
    bool CommitNode();
    // The on-disk commit; false when no settings store is installed.
    using CommitFn = bool (*)(CfgNode* node, const std::string& targetDirectory);
    static bool CommitToPath(CfgNode* node, const std::string& targetDirectory);
    static CommitFn SetCommitHandler(CommitFn commit);
    // Base directory of the persisted tree, ending in "/".
    static std::string sm_settingsDirectory;

    // ---- copies and comparison ---------------------------------------------
    // Copies this node alone (name or newName, value, rule, stamps, directory
    // flag; no-touch set); attached below parent when one is given.
    CfgNode* CloneNode(CfgNode* parent, const char* newName) const;
    // Deep copy. Without a parent: the new detached root, stamps kept and the
    // no-touch flag cleared. With a parent (which must lie in another tree):
    // the parent on success. Null on failure (nothing detached is left).
    CfgNode* CloneNodeIntoTree(CfgNode* parent, const char* newName) const;
    // Same values under the same names, child order and own names ignored.
    bool IsEqualContent(const CfgNode* other) const;
    bool IsEqualNode(const CfgNode* other) const;
    // False (with a journal entry) when a child of this node has at
    // childPath the same value as newNode has there.
    bool VerifyUnique(CfgNode* newNode, const char* childPath);

private:
    using ByAgeVector = std::vector<CfgNode*>;
    // The index by name: exact name bytes to child, hashed, so a look-up or
    // an insertion costs the same with ten siblings or a million. A key
    // views the child's own name and is re-keyed when the child is renamed.
    using ByNameIndex = std::unordered_map<std::string_view, CfgNode*>;

    bool EnsureVectorExistence();
    void ForceAggregateParent();
    void NormalizeDirectoryFlagsAfterInsert(CfgNode* child);

    char m_tag[8];
    Mutex* m_lock = nullptr;
    CfgNode* m_parent = nullptr;
    std::unique_ptr<ByAgeVector> m_byAge;
    std::unique_ptr<ByNameIndex> m_byName;
    uint64_t m_age = 0;
    std::string m_schemaPath;
    std::string m_name;
    std::string m_value;
    const SchemaRule* m_rule = nullptr;
    uint32_t m_version = 0;
    int64_t m_changeTime = 0;
    bool m_directory = false;
    bool m_noTouch = false;
    bool m_beingDestroyed = false;
};

// Subtree visitor. ProcessNode may change the path it is given (its
// children get a copy of it) and clear descend to skip the children.
class CfgNodeIterator {
public:
    virtual bool ProcessNode(CfgNode* node, std::string& path, bool& descend) = 0;
    virtual ~CfgNodeIterator() = default;
    // Visits node, then (while results are true) its children in insertion
    // order; returns the last result.
    bool Traverse(CfgNode* node, std::string path);
};

// The two long-lived roots; the settings store creates and frees them.
class CfgTree {
public:
    static CfgNode* sm_settingsTree;  // "settings", persisted
    static CfgNode* sm_volatileTree;  // "volatile", in memory only

    // The settings store (mg_cfg_store.h): loads the settings directory into
    // sm_settingsTree at start-up, saves it at shutdown, makes backups.
    static bool ClassInit();
    // False when the save (or, after a failed start, the emergency copy)
    // failed; true otherwise, also for a store never initialised.
    static bool ClassFini(bool normalShutdown, bool save);
    static void MakeBackupCopyOfSettings();
    // Start-up recovery of interrupted commits (mg_cfg_commit.h).
    static bool CleanupOrigAndTempAndCurrFilesFromDisk(const char* settingsDirectory);
};

// Holds a tree's lock for a scope; Unlock leaves it early, exactly once.
class ScopedTreeLock {
public:
    explicit ScopedTreeLock(CfgNode* node) : m_held(node) {
        if (m_held) m_held->LockTree();
    }
    ~ScopedTreeLock() { CfgNode::ReleaseTreeLock(&m_held); }
    void Unlock() { CfgNode::ReleaseTreeLock(&m_held); }
    ScopedTreeLock(const ScopedTreeLock&) = delete;
    ScopedTreeLock& operator=(const ScopedTreeLock&) = delete;

private:
    CfgNode* m_held;
};

// Both long-lived trees in the fixed order: settings, then volatile.
class ScopedBothTreesLock {
public:
    ScopedBothTreesLock() : m_settings(CfgTree::sm_settingsTree), m_volatile(CfgTree::sm_volatileTree) {}

private:
    ScopedTreeLock m_settings;  // declared first: taken first, left last
    ScopedTreeLock m_volatile;
};

// Splits a literal path at "." ("\." and "\"" are kept inside an element).
// 'a..b' gives 'a', '', 'b'; 'a.' gives 'a'. False only when memory runs out.
bool SplitPathElements(const char* path, std::vector<std::string>& elements);
// A path text ("volatile.sessions.<id>.usernode") with the element after
// every "sessions" element masked, for the journal.
std::string MaskSessionIds(std::string path);
// A name that may stand as one element of a settings path as it is: not
// empty and without '.', '=', '[', ']' or '\'. Names a request brings
// (report, role, database, user, guid) are refused when they are not.
bool IsPlainNodeName(std::string_view name);

// Forms for handlers that report failure by exception (std::runtime_error).
CfgNode* FindNodeOrThrow(CfgNode* node, const char* path);  // "FindNode failed to create new node."
CfgNode* AddNodeOrThrow(CfgNode* parent, const char* name, const std::string& value);  // "AddNode failed"
CfgNode* CloneTreeOrThrow(const CfgNode* source);  // "CloneTree failed."
