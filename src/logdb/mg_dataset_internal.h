// What the dataset sources share (mg_dataset.cpp: records and files;
// mg_dataset_intern.cpp: interning). Not for other components.
#pragma once

#include <cstdint>
#include <string>

struct DataSet;

namespace dataset_detail {

// The database label and handle that journal entries name ("" without a
// context).
std::string LabelOf(const DataSet* dataSet);
const char* HandleOf(const DataSet* dataSet);
// Links the values appended since the last ordered operation into the
// tree's order; the caller holds the dataset's step lock. 0, or the
// AvlLinkPending failure.
int LinkPending(DataSet* dataSet);
// The root as the journal shows it: that of the whole tree, as if every
// value had been linked on arrival.
uint32_t RootForJournal(DataSet* dataSet);

}  // namespace dataset_detail
