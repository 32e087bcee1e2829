// The administrator actions that hand over to another subsystem's service:
// the certificate and cloud account checks, the heartbeat data, the update
// check, the diagnostics upload and the test e-mail's result.
#include "core/mg_xplat.h"
#include "ingest/mg_profile.h"
#include "services/mg_diag_upload.h"
#include "services/mg_heartbeat.h"
#include "services/mg_update.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_admin_actions.h"
#include "web/mg_admin_check.h"
#include "web/mg_request_parse.h"
#include "web/mg_serve_file.h"
#include "web/mg_ssl.h"

namespace {

// The codes of SSLValidate's own checks.
constexpr int kSslNoCertificate = 102;
constexpr int kSslNoKey = 103;
constexpr int kSslCertificateMissing = 106;
constexpr int kSslKeyMissing = 107;

// What diagUpload::UploadDiags answers for a start that failed outright.
constexpr int kDiagStartFailed = -1;

int CheckKeyPair(const std::string& certificate, const std::string& key, const std::string& password) {
    if (certificate.empty()) return kSslNoCertificate;
    if (!MgxFile_Exists(certificate.c_str())) return kSslCertificateMissing;
    if (key.empty()) return kSslNoKey;
    if (!MgxFile_Exists(key.c_str())) return kSslKeyMissing;
    return ValidateSSLKeyPair(certificate.c_str(), key.c_str(), password.c_str());
}

}  // namespace

void SSLValidate(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "SSLValidate");
    ResponsePrintf(response, "%d",
                   CheckKeyPair(GetRequestParam(request, "certfile"), GetRequestParam(request, "keyfile"),
                                GetRequestParam(request, "keypwd")));
}

void TestCloudAuth(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "TestCloudAuth");
    const std::string user = GetRequestParam(request, "apiUsername");
    const std::string password = GetRequestParam(request, "apiPassword");
    ResponsePrintf(response, "%d", DatabaseManager::ValidateCloudAuth(user.c_str(), password.c_str()));
}

void HeartBeat(WebRequest& request, HttpResponse&) {
    if (request.m_pFile) return ServeUpFile(&request, "", "");  // the next part of the file
    RequireAdministrator(request, "HeartBeat");
    BuildHeartbeat(false);
    std::string directory;
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        directory = CfgNode::sm_settingsDirectory;
    }
    ServeUpFile(&request, (std::string("/") + kHeartbeatFileName).c_str(), directory.c_str());
}

void UpdateCheck(WebRequest& request, HttpResponse&) {
    RequireAdministrator(request, "UpdateCheck");
    // Its findings reach the browser through the settings (/serverinfo.js).
    UpdateVersionCheck::retrieveServerInfo();
}

void UploadDiags(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "UploadDiags");
    const std::string sr = GetRequestParam(request, "srnumber");
    if (sr.empty()) throw HttpException(__FILE__, __LINE__, __func__).WithMessage(200, "No SR Given");
    uint32_t pid = 0;
    const int result = diagUpload::UploadDiags(sr.c_str(), &pid);
    ResponseJSONBuilder json(response);
    json.object();
    // The token is escaped like any JSON text: a refused SR number is
    // whatever the browser sent.
    if (result == kDiagStartFailed) json.key("error").appendInt(4);
    else json.key("token").appendf("%s:%d", sr.c_str(), int(pid));
    json.endObject();
}

void GetAlertTestResult(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "GetAlertTestResult");
    std::string result;
    int64_t start = 0, stop = -1;
    if (CfgNode* root = CfgTree::sm_volatileTree) {
        ScopedTreeLock lock(root);
        root->GetChildValue(result, "preferences.alert_settings.email.test.result", "");
        root->GetChildValue(start, "preferences.alert_settings.email.test.start_time", int64_t(0));
        root->GetChildValue(stop, "preferences.alert_settings.email.test.stop_time", int64_t(-1));
    }
    ResponseJSONBuilder json(response);
    json.object();
    // A test still running, or none ever run.
    if (start > stop) json.key("percent_done").appendInt(-1);
    else json.key("percent_done").appendInt(100).key("result").append(result.c_str(), true);
    json.endObject();
}
