// GET /mydatastore: one subtree of the settings tree as the JavaScript
// object literal the browser application evaluates into its data store.
//
// The reply is {items:[...]} with one item per child of the node at
// `loadpath`: a leaf as {_nodeName:"n",_nodeValue:V}, a subtree as
// {_nodeName:"n","member":V,...}, nested members as "name":{...} or, below
// a VECTOR node, as a [...] array of bare values. The node's version stamp
// is the ETag; a later read that passes it back as `since` gets
// {_nodeName:"n", _nodeValue:"_u_"} (or "name":"_u_" deeper) for every
// child that has not changed since, so the browser keeps its copy. Items
// whose `state` child is "delete" are left out with their subtree.
//
// Every name and quoted value is written as escaped JavaScript string
// contents; BOOLEAN, INTEGER and REALNUM values are written bare only when
// they are a plain number or true/false, else quoted, so no stored text can
// end a literal or add code. Secrets are written as kSecretValueMask
// (mg_data_store.h).
//
// Users who are not administrators read only their own entries below
// local_users, ldap_users and user_info, their own archive entries, and
// nothing below external_user_sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_socket_buffer.h"
#include "web/mg_http_response.h"
#include "web/mg_web_request.h"

class CfgNode;

// Request parameter buffers (values are cut one byte shorter).
constexpr size_t kStoreLoadpathSize = 512;
constexpr size_t kStoreSinceSize = 32;
constexpr size_t kStoreIncludeSize = 1024;
// FormatStoreDate's buffer.
constexpr size_t kStoreDateSize = 128;
// The longest database id a merged report list path may name.
constexpr size_t kStoreDatabaseIdMax = 47;
// The detached root the merged report lists are built under.
constexpr const char* kCombinedReportsRoot = "combined_reports_tmproot";
// The marker of an item or member unchanged since `since`.
constexpr const char* kStoreUnchanged = "_u_";

// GET /mydatastore (`loadpath`, `since`, `include`); a session is needed,
// administrator rights are not. Answers 200 application/json with the
// object literal; 400 "Invalid database in request." and 500 "Invalid
// database type." for a merged report list path it cannot resolve.
void ServeMyDataStore(WebRequest& request, HttpResponse& response);

// Appends the text of `node` at `depth` (0: the served node, whose stamp
// becomes the request's ETag and Last-Modified) to `out`. `filterOn`
// applies `includeList` (CommaListContains) to the items at depth 1;
// `namedMembers` false writes the children as items, true as members.
// Children unchanged since `since` (their stamp not above it) are written
// as the unchanged marker; `since` 0 writes everything. A null node at
// depth 0 writes {items:[]}. True when written (or nothing to write);
// false when the node was skipped or `out` could not grow (journalled
// "Error in AddItemToStore"; the text so far stays). The caller holds the
// lock of the node's tree, or owns the detached copy.
bool AddItemToStore(WebRequest& request, SocketBuffer* out, const CfgNode* node, int depth,
                    bool filterOn, const char* includeList, bool namedMembers, uint64_t since);

// Appends the value of the leaf `node` at `depth` (see the file comment;
// DATETIME: FormatStoreDate's object at depth 1 and 2, new Date(<ms>)
// deeper; an empty VECTOR: []). 0, or -1 when `out` cannot grow.
int WriteStoreValue(const CfgNode* node, SocketBuffer* out, int depth);

// {_type:"Date",_value:"%Y-%m-%dT%H:%M:%S.0Z"} of `value` read as a signed
// decimal count of seconds since 1970 (leading digits only; none gives 0),
// in UTC with 64-bit time, so years before 1970 and after 2038 come out
// right. A time the calendar cannot hold is written as 1970. Always
// terminated when size > 0.
void FormatStoreDate(const char* value, char* buffer, size_t size);

// The plain case of ServeMyDataStore: the node at `loadpath` (null when it
// is missing) written under the settings-tree lock into `out`.
void ServeSettingsSubtree(WebRequest& request, SocketBuffer* out, const char* loadpath,
                          bool filterOn, const char* includeList, uint64_t since);
