// What the browser's data store and its per-node write handlers share: the
// handler signature and contract, the exact action words, the walk from a
// posted loadpath to its settings node, and the rule that keeps secrets on
// the server.
//
// The handler contract (every DataStoreHandler keeps to it unless its own
// header says otherwise):
//  1. Actions are compared exactly and in full (ParseStoreAction); any
//     other action fails with 1.
//  2. Rights come from the request (m_bAdmin, m_szUserNode); a refusal of a
//     user who is not an administrator happens before the tree is touched.
//  3. The handler holds the settings-tree lock for the whole change. The
//     parent is FindStoreNode(root, loadpath, true); when it cannot be had
//     the handler fails with 1.
//  4. "add" and "update" attach the posted node to the parent (replacing a
//     same-named child) and clear the slot; "delete" destroys the parent's
//     child of the posted node's name, a missing child being no error.
//  5. After a successful change the handler commits every trunk it changed.
//  6. Audit entries carry the acting user's display name and user node
//     first.
//  7. Journal entries use the component WEBSE.
//
// Secrets. A leaf whose name names a secret (IsSecretName: passwords,
// password checksums, keys) never leaves the server through the data
// store: a stored value is read as kSecretValueMask. A posted secret that
// is the mask, empty or missing keeps the stored value (KeepStoredSecrets),
// so that a read, edit and post round-trip never wipes a password.
#pragma once

#include <string>
#include <vector>

#include "web/mg_web_request.h"

class CfgNode;

// A per-node write handler: (request, action, slot, loadpath) -> 0 success
// or 1 failure. *slot holds the detached posted node; a handler that keeps
// it (attaches it, or frees it itself) nulls *slot, and the dispatcher
// frees whatever is still there after the call.
using DataStoreHandler = int (*)(WebRequest& request, const char* action, CfgNode** slot,
                                 const char* loadpath);

// A refusal the administrator needs explained (a change that would not
// hold): the handler records the reason before it returns 1, and the reply
// to the post carries it as `reason`. Per worker thread; SaveMyDataStore
// clears it before each post.
void SetStoreRefusal(const std::string& reason);
// The recorded reason, cleared; empty when none.
std::string TakeStoreRefusal();

enum class StoreAction { kAdd, kUpdate, kDelete, kOther };
// "add", "update", "delete" compared exactly; anything else (null too) kOther.
StoreAction ParseStoreAction(const char* action);

// The node at a dotted loadpath below root, descended by exact names. Every
// element must be a plain name (IsPlainNodeName): a loadpath with an empty
// element or path syntax in it gives null, so nothing a request sends can
// reach another node than the one it names. With create, missing elements
// are added empty. The caller holds root's tree lock.
CfgNode* FindStoreNode(CfgNode* root, const char* loadpath, bool create);

// The elements of a dotted loadpath as they are ("a..b" gives "a", "", "b");
// one empty element for an empty loadpath.
std::vector<std::string> LoadpathElements(const char* loadpath);

// True for a leaf whose value the data store never sends.
bool IsStoreSecretLeaf(const CfgNode* node);

// Walks the posted node against the stored one: every secret leaf of
// `stored` whose counterpart in `posted` is missing, empty or the mask gets
// the stored value in `posted`. A null `stored` leaves `posted` alone.
// False when memory runs out.
bool KeepStoredSecrets(CfgNode* posted, const CfgNode* stored);

// The acting user's display name for audit entries (LookupUserDisplayName
// of the request's user node). The caller holds the settings-tree lock.
std::string ActingUserDisplayName(const WebRequest& request);
