// The status sections of the browser's poll (POST /getpolldata): the
// server, the databases, the machine's resources, database optimisations
// and log sources. None of them changes anything; the database manager's
// figures are copies, so no database lock is held while a reply is written.
#pragma once

#include <string>

class JSONBuilder;

// Longest key a per-handle member is written under (longer keys are cut).
constexpr size_t kPollMemberKeyMax = 1023;

// Each writes one object where the builder expects a value.
void PrintSystemOverview(JSONBuilder& json);
void PrintDatabaseOverview(JSONBuilder& json);
void PrintSystemResources(JSONBuilder& json);
// Inside the reply object: one member per handle of the ','-separated
// list, which the caller has checked with IsIdentifierList.
// "percentageOptimizationCompleted_<handle>": {"percentageDone",
// "timeElapsed"}, 0 and "" for a database not being optimised or unknown.
void PrintOptimizationProgress(JSONBuilder& json, const std::string& handles);
// "logsourceinfo_<handle>" for each known log source; nothing for others.
void PrintLogSourceInfo(JSONBuilder& json, const std::string& handles);

// The member key prefix + token, cut to kPollMemberKeyMax characters.
std::string PollMemberKey(const char* prefix, const std::string& token);
