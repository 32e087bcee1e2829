// The diagnostics upload for a support request (SR number): starts the
// external tool "vmtdiagnostics" of the program directory with the SR
// number, the directory roots and the explicit proxy on its command line,
// and later polls it and reads the first character of the status file
// "DiagUpload_Status_<SR>_<pid>.txt" it leaves in the program directory
// ("0": success), which is deleted once read.
//
// The tool is started with posix_spawn and an argument vector (no shell),
// inheriting only the standard descriptors; the proxy password never
// reaches the journal. Only tools this server started are polled, and an
// SR number is digits and "-" alone in both modes, so it can name no other
// file.
#pragma once

#include <cstdint>

constexpr const char* kDiagToolName = "vmtdiagnostics";
constexpr const char* kDiagStatusFileFormat = "DiagUpload_Status_%s_%d.txt";

class diagUpload {
public:
    // With *pid 0, starts the tool: 1 started (*pid set) or refused (*pid
    // stays 0: an SR number with another character than a digit or "-", or
    // an undecodable proxy password); 20 no tool in the program directory;
    // 27 a proxy setting is empty or its host name has no address; 28 a
    // null argument; -1 any other failure. With *pid set, PollDiags.
    static int UploadDiags(const char* sr, uint32_t* pid);
    // Polls a started tool, never starting one: 31 still running; 0 ended
    // with a status file beginning with "0"; -1 for any other status, a
    // missing status file, an SR number that is not digits and "-", pid 0,
    // or a pid this server did not start; 28 a null SR number.
    static int PollDiags(const char* sr, uint32_t pid);
};
