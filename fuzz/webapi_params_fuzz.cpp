// The web API's parameter readers over one query string: the report
// definition in /api/create's order (fields, sort, label, date and field
// filters, delivery, chart), the filters alone, the filter sentence, the
// e-mail parameters, the reply format and the report id, over a fresh settings
// tree per input. Refusals are HttpExceptions with an error status; any
// other exception, or a lock left held, is a fault.
//
// Input: one control byte (bit 0: the administrator's role "_admin", else
// the role "R" with two fields on "db1"), then the query.
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>

#include "web/mg_webapi.h"

namespace {

const char* const kSettings =
    "dbfields = {\n"
    "  c_ip = {\n    dataset_field = \"true\"\n  } # c_ip\n"
    "  cs_host = {\n    dataset_field = \"true\"\n    filterable = \"true\"\n  } # cs_host\n"
    "  cs_method = {\n    dataset_field = \"true\"\n    filterable = \"true\"\n  } # cs_method\n"
    "  vid = {\n    dataset_field = \"true\"\n    video_dataset_field = \"true\"\n  } # vid\n"
    "  year = {\n    time_based = \"true\"\n    dataset_field = \"false\"\n  } # year\n"
    "  hour_of_day = {\n    time_based = \"true\"\n    filterable = \"true\"\n  } # hour_of_day\n"
    "  hits = {\n    counter_field = \"true\"\n  } # hits\n"
    "  sc_bytes = {\n    counter_field = \"true\"\n  } # sc_bytes\n"
    "  cs_referer = {\n    string_bag_field = \"true\"\n    url_field = \"true\"\n  } # cs_referer\n"
    "  cs_uri_path = {\n    string_bag_field = \"true\"\n  } # cs_uri_path\n"
    "  url = {\n    url_field = \"true\"\n  } # url\n"
    "  date_time = \"\"\n"
    "} # dbfields\n"
    "roles = {\n"
    "  R = {\n    label = \"Role R\"\n    databases = {\n"
    "      0 = {\n        database = \"db0\"\n        fields = {\n          0 = \"c_ip\"\n"
    "        } # fields\n      } # 0\n"
    "      1 = {\n        database = \"db1\"\n        fields = {\n          0 = \"cs_host\"\n"
    "          1 = \"cs_method\"\n        } # fields\n      } # 1\n"
    "    } # databases\n  } # R\n"
    "} # roles\n";

void CheckRefusal(const HttpException& e) { FUZZ_CHECK(e.GetStatus() >= 400 && e.GetStatus() < 600); }

// One reader over a fresh detached node, under the settings-tree lock.
template <typename Reader>
void Read(const char* name, Reader reader) {
    CfgNode* node = CfgNode::CreateNode(name, "", nullptr, nullptr);
    try {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        reader(node);
    } catch (const HttpException& e) {
        CheckRefusal(e);
    }
    CfgNode::DeleteNode(&node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        fuzz::Quiet();
        InitFieldLabelMap();
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    const std::string role = (data[0] & 1) ? "_admin" : "R";
    std::string query(reinterpret_cast<const char*>(data) + 1, size - 1);
    query.resize(strlen(query.c_str()));

    SettingsTrees trees;
    if (!trees.LoadText(kSettings)) abort();
    WebRequest request{};
    request.m_pszPath = query.data();

    SocketBuffer body{};
    HttpResponse response(&request, &body);
    WebAPI::ParseResponseFormat(request, response);
    SBFree(&body);
    // /api/create's report parameters: the first refusal ends them, as it
    // ends the request; then the filters alone, where an earlier parameter
    // would refuse.
    Read("definition", [&](CfgNode* definition) {
        WebAPIReportParams params;
        WebAPI::ParseReportDefinition(request, definition, role, "db1", params);
    });
    Read("definition", [&](CfgNode* definition) {
        WebAPI::ParseFilterParams(request, definition, role, "db1");
    });
    WebAPI::BuildFilterDescription(request);
    Read("EventContext", [&](CfgNode* context) { WebAPI::ParseEmailParams(request, context); });
    int32_t id = 0;
    ParseStrictInt32(query, &id);
    try {
        ParseReportIdParam(query);
    } catch (const HttpException& e) {
        CheckRefusal(e);
    }
    FUZZ_CHECK(CfgNode::SettingsTreeLocksHeld() == 0);
    return 0;
}
