// Field obscuring: the cost of one obscured value (a report obscures every
// cell of its obscured columns) and of making a report's key.
#include <benchmark/benchmark.h>

#include "logdb/mg_db_anonymize.h"
#include "settings/mg_cfg_node.h"

namespace {

// A settings root in which role "r" obscures c_ip of database "db".
class ObscureSettings {
public:
    ObscureSettings() {
        m_root = new CfgNode("settings", "");
        m_root->CreateTreeLock();
        m_root->FindPath("roles.r.databases.0.database", true)->SetNodeValue("db");
        m_root->FindPath("roles.r.databases.0.fieldsToObscure.0", true)->SetNodeValue("c_ip");
        m_root->FindPath("dbfields.c_ip.label", true)->SetNodeValue("Client");
        CfgTree::sm_settingsTree = m_root;
    }
    ~ObscureSettings() {
        CfgTree::sm_settingsTree = nullptr;
        m_root->DestroyTreeLock();
        CfgNode::DeleteNode(&m_root);
    }

private:
    CfgNode* m_root;
};

}  // namespace

static void BM_ObscureValue(benchmark::State& state) {
    ObscureSettings settings;
    DBObscureField obscure;
    if (obscure.SetRoleDatabase("db", "r") != RC_SUCCESS) state.SkipWithError("no key");
    char out[kObscuredValueBufferSize];
    uint32_t id = 0;
    for (auto _ : state) benchmark::DoNotOptimize(obscure.ObscureValue("c_ip", "", ++id, out));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ObscureValue);

static void BM_SetRoleDatabase(benchmark::State& state) {
    ObscureSettings settings;
    for (auto _ : state) {
        DBObscureField obscure;
        benchmark::DoNotOptimize(obscure.SetRoleDatabase("db", "r"));
    }
}
BENCHMARK(BM_SetRoleDatabase);

BENCHMARK_MAIN();
