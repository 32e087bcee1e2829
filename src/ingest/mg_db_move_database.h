// A database move: the job a maintenance thread carries out, and the
// database manager's two steps of it. (Stand-in: the database registry
// comes with the ingestion subsystem; until then no database is known, so
// every move ends at its first step with "not found".)
#pragma once

#include <atomic>
#include <string>

// The move job. Created by the web request that starts a move; owned by the
// maintenance thread that runs it.
struct MoveDatabase {
    std::string sourceRoot;        // directory the database lies in now
    std::string destinationRoot;   // directory it moves to
    std::string databasePath;      // the database's directory name
    std::string databaseName;
    // Set by shutdown on another thread; both steps of the move look at it
    // between their units of work and end early (26), the database put
    // back as it was.
    std::atomic<bool> cancelled{false};

    ~MoveDatabase();  // frees the path texts
};

// The run state of a database before its move (restored afterwards).
typedef int DatabaseRunState;

class DatabaseMove {
public:
    // Finds the job's database, unloads it and checks the destination's
    // room. 0 when the move can go on; 20 when the database is unknown or
    // the destination lacks room (the database is back as it was); 26 for a
    // cancelled job; 28 for an invalid job.
    static int CalculateDiskUsageForMoveDatabase(MoveDatabase* job, DatabaseRunState* previous);
    // Copies, repoints and reloads the database. 0, 20 on failure, 26 for a
    // cancelled job, 28 for an invalid job.
    static int MoveDB(MoveDatabase* job, DatabaseRunState previous);
};
