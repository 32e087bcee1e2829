// The settings text format: tree writer, tree reader and the one-file reader.
#include "settings/mg_cfg_text.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"

namespace {

// ---------------------------------------------------------------------------
// Writer

// Where written text goes. A failed write is remembered; later writes are
// skipped.
class CfgTextSink {
public:
    virtual ~CfgTextSink() = default;
    bool Put(std::string_view text) {
        if (m_failed) return false;
        if (!DoPut(text)) m_failed = true;
        return !m_failed;
    }
    // A line end: "\n", then a flush, so each line is handed on whole.
    bool EndLine() {
        if (m_failed) return false;
        if (!DoEndLine()) m_failed = true;
        return !m_failed;
    }
    bool Failed() const { return m_failed; }
    int Error() const { return m_error; }

protected:
    // Called only while no earlier write has failed. Returning false makes the sink refuse all
    // later text.
    virtual bool DoPut(std::string_view text) = 0;
    virtual bool DoEndLine() = 0;
    // Holds the error of the first failed write, because nothing is tried after it. A subclass
    // sets it before returning false.
    int m_error = 0;

private:
    bool m_failed = false;
};

class FileSink : public CfgTextSink {
public:
    // The stream is borrowed: it is neither closed here nor by WriteCfgTree.
    explicit FileSink(FILE* file) : m_file(file) {}

protected:
    bool DoPut(std::string_view text) override {
        if (text.empty()) return true;
        // Cleared first so that a failure which sets no errno is reported as 0 and not with the
        // number of some earlier error.
        errno = 0;
        if (fwrite(text.data(), 1, text.size(), m_file) == text.size()) return true;
        m_error = errno;
        return false;
    }
    bool DoEndLine() override {
        errno = 0;
        // The flush brings an error held back by buffering to light at the line that caused it.
        if (fputc('\n', m_file) != EOF && fflush(m_file) == 0) return true;
        m_error = errno;
        return false;
    }

private:
    FILE* m_file;
};

class StringSink : public CfgTextSink {
public:
    // Text is appended to what the string already holds. A bad_alloc from it passes through
    // WriteNode and is caught in WriteTree.
    explicit StringSink(std::string& out) : m_out(out) {}

protected:
    bool DoPut(std::string_view text) override {
        m_out.append(text);
        return true;
    }
    bool DoEndLine() override {
        m_out.push_back('\n');
        return true;
    }

private:
    std::string& m_out;
};

// Even in quotes the name is written unescaped, so WriteNode must reject unwritable names before
// calling this.
bool WriteName(const std::string& name, CfgTextSink& sink) {
    if (!CfgNameNeedsQuotes(name)) return sink.Put(name);
    return sink.Put("\"") && sink.Put(name) && sink.Put("\"");
}

// Writes the node and, by recursion, everything below it. A leaf "b" holding "1" becomes one line,
// b = "1"; a parent "a" becomes a line a = {, its children one level deeper, and a closing line }
// # a.
bool WriteNode(const CfgNode* node, CfgTextSink& sink, int depth) {
    if (!IsWritableNodeName(node->Name())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Configuration node name cannot be written (%s)",
                node->JournalPath().c_str());
        return false;
    }
    const std::string indent(size_t(depth) * kCfgIndentPerLevel, ' ');
    if (!sink.Put(indent) || !WriteName(node->Name(), sink)) return false;
    // A node with children is written as a block and its own value is left out, matching the
    // reader, which gives block nodes an empty value.
    if (node->HasChildren()) {
        if (!sink.Put(" = {") || !sink.EndLine()) return false;
        int index;
        for (CfgNode* child = node->GetFirstChild(index); child; child = node->GetNextChild(index))
            if (!WriteNode(child, sink, depth + 1)) return false;
        // The name after "#" is a comment for people. ParseLine needs the line to yield the single
        // token "}".
        return sink.Put(indent) && sink.Put("} # ") && sink.Put(node->Name()) && sink.EndLine();
    }
    const std::string& value = node->Value();
    if (value.find('\0') != std::string::npos) {
        // Values are set as C text; one with a NUL byte cannot be read back.
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Configuration node value holds a NUL byte (%s)",
                node->JournalPath().c_str());
        return false;
    }
    // Values that would not read back verbatim are escaped; every other
    // value is written exactly as held.
    if (CfgValueNeedsEscape(value)) {
        // The different separator is what tells ParseLine to unescape the value; an ordinary value
        // is taken as it stands.
        return sink.Put(" ") && sink.Put(kCfgEscapedSeparator) && sink.Put(" \"") &&
               sink.Put(EscapeCfgValue(value)) && sink.Put("\"") && sink.EndLine();
    }
    return sink.Put(" = \"") && sink.Put(value) && sink.Put("\"") && sink.EndLine();
}

// On false, the text written before the failure remains in the target, so the caller must not use
// it as a complete tree.
bool WriteTree(const CfgNode* node, CfgTextSink& sink) {
    if (!node) return false;
    try {
        if (WriteNode(node, sink, 0)) return true;
        // Only a failed write is journalled here. The other reasons for false, a bad name or a NUL
        // byte, were journalled by WriteNode.
        if (sink.Failed())
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed writing configuration text for node (%s) (errno = %d)",
                    node->Name().c_str(), sink.Error());
        return false;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory outputting value for node (%s)",
                node->Name().c_str());
        // Leaves a mark where the output broke off. If the sink had already failed, these calls do
        // nothing.
        sink.Put(node->Name());
        sink.Put("\"OUT OF MEMORY ERROR\"");
        sink.EndLine();
    } catch (...) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "An unknown exception was caught while outputting value for node (%s)",
                node->Name().c_str());
        sink.Put(node->Name());
        sink.Put("\"UNKNOWN EXCEPTION HALTED WRITING\"");
        sink.EndLine();
    }
    return false;
}

// ---------------------------------------------------------------------------
// Reader

constexpr const char* kMustBe =
    "Invalid configuration format at line %d: must be \"<name> = {\" or else \"<name> = <value>\" or "
    "else \"}\" (%s)";

// Parses one line into the tree; false (journalled) when the line fails.
bool ParseLine(const std::string& line, int lineNo, CfgNode* root, CfgNode*& current, int& openBlocks) {
    // A line has at most three tokens: name, separator and value. The fourth slot exists only to
    // notice surplus text. The line port = "80" gives a count of 3, "}" gives 1, and a name with a
    // separator but no value gives 2 and is refused.
    std::string tokens[4];
    bool quoted[4] = {};
    int count = 0;
    bool unreadable = false;
    size_t position = 0;
    for (int k = 0; k < 4; ++k) {
        const bool quotesAllowed = k == 0 || k == 2;
        bool endOfLine = false;
        size_t next = kCfgNoPosition;
        if (!ExtractLineToken(line, position, quotesAllowed, tokens[k], next, quoted[k], endOfLine)) {
            // Running out of text is the normal way to leave the loop; any other failure to get a
            // token marks the line as unreadable.
            unreadable = !endOfLine;
            break;
        }
        ++count;
        position = next;
    }
    if (unreadable || (count != 0 && count != 1 && count != 3)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, kMustBe, lineNo, line.c_str());
        return false;
    }
    if (count == 0) return true;  // a blank or comment line
    if (count == 1) {
        // A quoted "}" is text and closes nothing.
        if (quoted[0] || tokens[0] != "}") {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Invalid configuration format at line %d: expecting '}' (%s)",
                    lineNo, line.c_str());
            return false;
        }
        // A "}" with no open block takes the counter from 0 to -1. The value stays negative, so
        // the caller does not also report a block left open.
        if (--openBlocks < 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                    "Invalid configuration format at line %d: encountered excessive '}' (%s)", lineNo,
                    line.c_str());
            return false;
        }
        // Throughout the parse, current lies openBlocks levels below root. At 0 the root is used
        // directly, so closing a block can never climb above the node the caller passed in.
        current = openBlocks == 0 ? root : current->GetParent();
        return true;
    }
    const std::string& name = tokens[0];
    const std::string& separator = tokens[1];
    const std::string& value = tokens[2];
    if (name.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Invalid configuration format at line %d: name must be non-empty (%s)",
                lineNo, line.c_str());
        return false;
    }
    const bool escaped = separator == kCfgEscapedSeparator;
    if (separator != kCfgSeparator && !escaped) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Invalid configuration format at line %d: ' = ' required between name and value (%s)", lineNo,
                line.c_str());
        return false;
    }
    // Only a bare "{" after the ordinary separator opens a block. In quotes it is a value, and
    // after the escaped separator it falls through to the error for unquoted values.
    if (!quoted[2] && value == "{" && !escaped) {
        // Limits how deep one file can nest, and with it how far WriteNode has to recurse for what
        // was read from it.
        if (openBlocks >= kCfgMaxNestingDepth) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                    "Invalid configuration format at line %d: blocks nested deeper than %d levels (%s)", lineNo,
                    kCfgMaxNestingDepth, line.c_str());
            return false;
        }
        ++openBlocks;
        // The node is handed its parent at creation, so there is nothing to free here when a later
        // line fails; CreateTreeFromBufferImpl clears the children of root.
        CfgNode* node = CfgNode::CreateNode(name.c_str(), "", current, nullptr);
        if (!node) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory: tried to create aggregate node at line %d", lineNo);
            return false;
        }
        current = node;
        return true;
    }
    if (!quoted[2]) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Invalid configuration format at line %d: value must be quoted (%s)",
                lineNo, line.c_str());
        return false;
    }
    std::string unescaped;
    if (escaped && !UnescapeCfgValue(value, unescaped)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Invalid configuration format at line %d: escaped value holds an unknown escape (%s)", lineNo,
                line.c_str());
        return false;
    }
    // The value is passed as C text and would end at a NUL byte, which is why the callers refuse
    // raw text that contains one.
    CfgNode* node = CfgNode::CreateNode(name.c_str(), escaped ? unescaped.c_str() : value.c_str(), current,
                                        nullptr);
    if (!node) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory: tried to create scalar node at line %d", lineNo);
        return false;
    }
    return true;
}

bool CreateTreeFromBufferImpl(CfgNode* parent, const char* text, size_t length) {
    std::vector<std::string> lines;
    if (!ConvertCstringToLineVector(text, length, lines, true)) return false;
    CfgNode* current = parent;
    int openBlocks = 0;
    int lineNo = 0;
    bool ok = true;
    for (const std::string& line : lines) {
        ++lineNo;
        if (!ParseLine(line, lineNo, parent, current, openBlocks)) {
            ok = false;
            break;
        }
    }
    // Also reached after a bad line inside a block, which then gets two journal entries. The line
    // number is that of the last line parsed.
    if (openBlocks > 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Invalid configuration format at line %d: aggregate (parent) node left open -- no closing "
                "brace '}' (non-zero nested-node counter = %d)",
                lineNo, openBlocks);
        ok = false;
    }
    // Removes all children of parent, not just those added by this text. When several files are
    // read into one directory node, a bad one also takes away what the others put there.
    if (!ok) parent->DeleteChildren();
    return ok;
}

}  // namespace

bool WriteCfgTree(const CfgNode* node, FILE* out) {
    if (!out) return false;
    FileSink sink(out);
    return WriteTree(node, sink);
}

bool WriteCfgTree(const CfgNode* node, std::string& out) {
    StringSink sink(out);
    return WriteTree(node, sink);
}

bool CreateTreeFromBuffer(CfgNode* parent, const char* text, size_t length) {
    if (!parent) return false;
    try {
        return CreateTreeFromBufferImpl(parent, text, length);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory");
        // Keeps the rule of the ordinary failure: after false, no half-built tree is left below
        // parent.
        parent->DeleteChildren();
        return false;
    }
}

bool ReadCfgTree_FromFile(CfgNode* node, const char* path) {
    if (!node || !path) return false;
    bool isDirectory = false;
    // Stays null when stat fails, when the path is a directory or when the open fails, so one test
    // covers all three.
    FILE* file = nullptr;
    // A directory opens as a stream here but reads as nothing: refuse it.
    if (MgxFile_Stat(path, nullptr, nullptr, &isDirectory, nullptr) && !isDirectory)
        file = MgxFile_Fopen(path, "rb");
    if (!file) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to open configuration file (%s)", path);
        return false;
    }
    // The value -1 stands for a failure of any of the three steps: seeking to the end, telling the
    // position or seeking back.
    long long size = -1;
    if (fseeko(file, 0, SEEK_END) == 0) {
        size = ftello(file);
        if (fseeko(file, 0, SEEK_SET) != 0) size = -1;
    }
    if (size < 0) {
        fclose(file);
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to open configuration file (%s)", path);
        return false;
    }
    // Checked before the allocation, so an oversized file costs no memory.
    if (size > kCfgMaxFileSize) {
        fclose(file);
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Configuration file is larger than %lld bytes (%s)", kCfgMaxFileSize,
                path);
        return false;
    }
    // One byte more than the file for the terminator. An empty file thus still gets a buffer, and
    // the parser sees an empty text.
    char* buffer = new (std::nothrow) char[size_t(size) + 1];
    if (!buffer) {
        fclose(file);
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to allocate memory for configuration file (%s)", path);
        return false;
    }
    const size_t got = fread(buffer, 1, size_t(size), file);
    fclose(file);
    buffer[got] = '\0';
    bool ok = false;
    // The order counts: a short read is reported as such before the content is judged, and the
    // parser only ever gets the whole file without NUL bytes.
    if (got < size_t(size)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to read entire configuration file (%u != %u) (%s)",
                unsigned(got), unsigned(size), path);
    } else if (const void* nul = memchr(buffer, '\0', got)) {
        // The text would end there and the rest of the file be lost unseen.
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Configuration file holds a NUL byte at offset %u (%s)",
                unsigned(static_cast<const char*>(nul) - buffer), path);
    } else if (!CreateTreeFromBuffer(node, buffer, got)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to create tree from configuration file (%s)", path);
    } else {
        ok = true;
    }
    // Every outcome after the allocation comes through here, so the buffer is freed exactly once.
    delete[] buffer;
    return ok;
}
