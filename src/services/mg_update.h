// The update check: an HTTPS GET of preferences.update_location whose
// answer is stored in the settings. (Stand-in: the check comes with the
// services; it does nothing yet.)
#pragma once

class UpdateVersionCheck {
public:
    // Runs the check once on the calling thread. 0 success, 1 failure.
    static int retrieveServerInfo();
};
