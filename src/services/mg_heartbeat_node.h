// The heartbeat: the anonymous usage summary of the installation, built as
// the detached settings node "heartbeat" from the settings tree and the
// database manager's figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CfgNode;

// The installation's identifier: made when this node exists and is empty.
constexpr const char* kHeartbeatIdentifierPath = "preferences.update.identifier";

struct HeartbeatLogSource {
    std::string handle;
    int kind = 0;  // 15 MG link, 16 FTP, 17 directory
};

// One database of the manager's list; hasInfo false when its figures could
// not be read (its log sources are still counted).
struct HeartbeatDatabase {
    std::string handle;
    bool hasInfo = false;
    uint64_t diskBytes = 0;
    uint64_t memoryBytes = 0;
    uint64_t totalLines = 0;
    uint64_t processingMs = 0;
    int64_t firstLogTime = 0;  // seconds since 1970; 0 when not loaded
    int64_t lastLogTime = 0;
    int logSourceCount = 0;
    std::vector<HeartbeatLogSource> logSources;  // those whose status was read
};

struct HeartbeatFigures {
    bool listRead = false;  // the database list could be read
    std::vector<HeartbeatDatabase> databases;
};

// The figures of every database, from DatabaseManager (takes its locks,
// not the settings lock).
HeartbeatFigures CollectHeartbeatFigures();

// The detached "heartbeat" node with its five groups (identifier,
// computer_info, tallyvane_info, feature_usage, tallyvane_usage), read from
// the settings tree under its lock; makes the identifier when
// preferences.update.identifier exists and is empty (with a touch). `now`
// stands for times the figures lack. Null when memory runs out.
CfgNode* MakeHeartbeatNode(const HeartbeatFigures& figures, int64_t now);
