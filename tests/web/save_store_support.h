// A fixture for POST /mydatastore in-process: a settings root of the
// test's own, the audit log captured, and one POST as a given user whose
// reply body is returned. Include it after core/mg_syslog.h (the audit
// log's flag names would meet the socket headers' AF_FILE macro).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "settings/mg_cfg_node.h"
#include "settings/settings_root_support.h"
#include "support/audit_capture.h"
#include "web/mg_data_store_write.h"

class SaveStoreTest : public ::testing::Test {
protected:
    // Call after loading the settings the test starts with.
    void SetUp() override {
        audit = std::make_unique<AuditCapture>();
        SettingsRoot::Commits().clear();
    }
    void TearDown() override { audit.reset(); }

    // One POST as `user`; the request names `database_` when it is set.
    std::string Post(const std::string& query, const std::string& body, bool admin = true,
                     const char* user = "admin_1") {
        WebRequest request{};
        std::string path = query;
        std::string text = body;
        request.m_pszPath = path.data();
        request.m_pszBody = text.data();
        request.m_bAdmin = admin;
        snprintf(request.m_szUserNode, sizeof request.m_szUserNode, "%s", user);
        if (!database_.empty())
            snprintf(request.m_szDatabase, sizeof request.m_szDatabase, "%s", database_.c_str());
        SocketBuffer reply;
        HttpResponse response(&request, &reply);
        SaveMyDataStore(request, response);
        std::string out = reply.m_pData ? std::string(reply.m_pData, size_t(reply.m_nLength)) : "";
        SBFree(&reply);
        return out;
    }
    std::string Value(const char* path) { return root.Value(path); }
    bool Has(const char* path) { return root.Settings()->FindPath(path, false) != nullptr; }
    std::string Dump() {
        std::string text;
        WriteCfgTree(root.Settings(), text);
        return text;
    }

    SettingsRoot root;
    std::unique_ptr<AuditCapture> audit;
    std::string database_;
};
