// The settings text format: the writer and reader of every settings subtree
// that leaves memory (settings files, language files, update scripts, posted
// settings bodies, the heartbeat file). The line format and its quoting and
// escaping rules are described in mg_cfg_lexer.h.
//
// Writer output for a node alpha with a scalar child beta = 1 and an
// aggregate child gamma holding delta = "":
//   alpha = {
//     beta = "1"
//     gamma = {
//       delta = ""
//     } # gamma
//   } # alpha
//
// Locking: none of its own. The caller holds the lock of the tree it writes
// from or reads into when that tree is shared (CfgNode::LockTree); a detached
// tree belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "settings/mg_cfg_lexer.h"

class CfgNode;

// Spaces of indentation per level of depth in written text.
constexpr int kCfgIndentPerLevel = 2;
// Deepest nesting of blocks the reader accepts; deeper text is refused so
// that a malformed file cannot build a tree too deep to walk or destroy.
constexpr int kCfgMaxNestingDepth = 1000;
// Largest settings file the one-file reader accepts, in bytes (its size is a
// signed 32-bit count).
constexpr long long kCfgMaxFileSize = 0x7fffffffLL;

// Writes node and its subtree to `out`, the node at depth 0: children in
// insertion order; a node without children as a scalar line, whatever its
// datatype; the value of a node with children is not written. Each line ends
// with "\n" and is flushed. False, journalled, when a write or flush of the
// stream fails, when a name cannot be written (IsWritableNodeName), or when
// memory runs out (then a marker line that no reader accepts is written, so
// a partial file is never taken for a complete one). The caller still checks
// fclose.
bool WriteCfgTree(const CfgNode* node, FILE* out);
// The same, appending the text to `out`.
bool WriteCfgTree(const CfgNode* node, std::string& out);

// Parses `text` (text[length] must be NUL) and adds the nodes it describes
// as children of `parent`, each with CfgNode::CreateNode (a same-named
// sibling is replaced in place; the schema binds its rule). Stops at the
// first malformed line, journalled with its number and text. On any failure
// every child of `parent` is deleted, also those it had before the call, and
// the result is false.
bool CreateTreeFromBuffer(CfgNode* parent, const char* text, size_t length);

// Reads the whole file at `path` (as bytes) and parses it under `node`
// (CreateTreeFromBuffer). False, journalled, when the file cannot be opened
// or read whole, is larger than kCfgMaxFileSize, holds a NUL byte, or does
// not parse.
bool ReadCfgTree_FromFile(CfgNode* node, const char* path);
