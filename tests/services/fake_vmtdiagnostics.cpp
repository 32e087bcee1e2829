// A stand-in for the diagnostics tool, built with the tests: it records its
// arguments and open descriptors in "args_<pid>.txt" beside itself, waits
// until the test creates "go" there (giving up after 30 seconds), then
// writes "DiagUpload_Status_<SR>_<pid>.txt" beside itself with the text of
// the environment variable FAKE_DIAG_STATUS ("0" by default); the value
// "none" writes no status file.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    const std::string pid = std::to_string(getpid());

    // The descriptors this process was given, listed before it opens any
    // (the listing's own is left out by its number).
    std::string given = "fds:";
    DIR* fds = opendir("/proc/self/fd");
    const int own = fds ? dirfd(fds) : -1;
    while (dirent* e = fds ? readdir(fds) : nullptr)
        if (e->d_name[0] != '.' && atoi(e->d_name) != own) given += std::string(" ") + e->d_name;
    if (fds) closedir(fds);

    std::string sr;
    {
        std::ofstream args(dir + "args_" + pid + ".txt");
        for (int i = 0; i < argc; ++i) {
            args << argv[i] << "\n";
            if (strncmp(argv[i], "--SR=", 5) == 0) sr = argv[i] + 5;
        }
        args << given << "\n";
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access((dir + "go").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const char* status = getenv("FAKE_DIAG_STATUS");
    if (status == nullptr) status = "0";
    if (strcmp(status, "none") == 0) return 0;
    std::ofstream(dir + "DiagUpload_Status_" + sr + "_" + pid + ".txt") << status;
    return 0;
}
