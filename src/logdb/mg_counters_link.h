// Linking a counters tree for its save: every node into the balanced tree
// of the keys.
//
// A counters table finds its rows through its hash index and appends new
// nodes without linking them (AvlAppend); the save links them. Linking a
// million nodes one by one walks the tree for each, a cache miss at nearly
// every level, and the largest table of a flush then holds up the flush.
// Sorting the keys and linking the sorted nodes as a balanced tree touches
// each node once.
#pragma once

#include "logdb/mg_pagedavl_template.h"

// Links every node of the counters tree `tree` (those linked before
// included) into the balanced tree of their keys: the node in the middle of
// the key order (of an even count, the upper of the two) is the root, and
// each subtree is built alike from its part of the order. The shape thus depends
// only on the keys and indexes, not on the order in which the nodes were
// added nor on when earlier saves linked them. The caller is the tree's one
// writer. Returns RC_SUCCESS; RC_FAILURE, journalled and the tree
// unchanged, when two nodes hold one key; RC_OUT_OF_MEMORY, the tree
// unchanged, when the sort's memory cannot be had.
int LinkCountersBalanced(PagedAvlTree& tree);
