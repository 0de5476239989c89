// The machines panel of a company with 5,000 machines: the time to show the panel (build, lay out
// and paint it once) and the time to apply a search to the shown list and paint the result.
// Run from the build folder: bench/app/machines_bench

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>

#include "account/machines_panel.h"
#include "foundation/account_store.h"
#include "foundation/keychain.h"
#include "tests/account/fixture.h"
#include "tests/mainwindow/test_application.h"
#include "tests/support/devserver.h"
#include "tests/support/tempdir.h"

namespace {

constexpr int kMachines = 5000;

// Builds a cloud state whose one filled list is the machines. Ids count up from 100000000000, so
// all keep twelve digits. lastAccess falls by a minute per machine: machine 0 was used now,
// machine 4999 was used 299,940 seconds ago, about three and a half days.
nlohmann::json company() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  nlohmann::json machines = nlohmann::json::array();
  for (int i = 0; i < kMachines; ++i) {
    machines.push_back({{"id", std::to_string(100000000000LL + i)},
                        {"name", "Sala " + std::to_string(i)},
                        {"org", "Empresa Exemplo"},
                        {"platform", i % 3 == 0 ? "darwin" : "windows"},
                        {"ownerHash", "x"},
                        {"fp", nlohmann::json::array()},
                        {"version", "1.2.0"},
                        {"lastAccess", now - 60 * i},
                        {"lastBy", i % 2 == 0 ? "ana@tembrix.test" : "Zé Évora"},
                        {"previous", nlohmann::json::array()}});
  }
  return {{"version", 1},
          {"orgs", nlohmann::json::array()},
          {"accounts", nlohmann::json::array()},
          {"sessions", nlohmann::json::array()},
          {"invites", nlohmann::json::array()},
          {"machines", machines},
          {"audit", nlohmann::json::array()}};
}

// One application, one cloud and one signed-in store for the whole run.
struct World {
  // The order matters: Qt reads the platform variable when the application is created, the
  // in-memory secrets are in place before the account store is made, and the state file is written
  // before the server that gets its path.
  World() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    startTestApplication(QStringLiteral("Tembrix Remote Bench"), "machines_bench");
    Keychain::setStore(std::make_shared<fixture::MemorySecrets>());
    vn::testing::writeFile(stateDir.file("state.json"), company().dump());
    server = std::make_unique<vn::testing::DevServer>(
        vn::testing::DevServerOptions{.stateFile = stateDir.file("state.json")});
    store = fixture::storeFor(*server);
    if (!fixture::signIn(*store, *server, server->owner().email) ||
        !fixture::waitFor([&] { return store->machines().size() == kMachines; }, std::chrono::seconds(30)))
      throw std::runtime_error("the cloud did not hand over the machines");
    env.account = store.get();
  }
  // Members are destroyed in reverse order: env before the store it points to, the store before
  // its server, the server before the directory with its state.
  vn::testing::TempDir stateDir;
  std::unique_ptr<vn::testing::DevServer> server;
  std::unique_ptr<AccountStore> store;
  MainEnvironment env;
};

// Built on the first call, which takes sign-in and loading with it, so callers reach it before
// their timed loop.
World& world() {
  static World shared;
  return shared;
}

std::unique_ptr<MachinesPanel> shownPanel() {
  auto panel = std::make_unique<MachinesPanel>(world().env);
  panel->resize(1060 - 232, 680);
  panel->show();
  panel->repaint();
  return panel;
}

void BM_ShowMachinesPanel(benchmark::State& state) {
  world();
  for (auto _ : state) {
    std::unique_ptr<MachinesPanel> panel = shownPanel();
    benchmark::DoNotOptimize(panel.get());
    // Destroying the panel and running the events it leaves behind stay off the clock, and do not
    // spill into the next iteration.
    state.PauseTiming();
    panel.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["machines"] = kMachines;
}
BENCHMARK(BM_ShowMachinesPanel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Typing a query that one machine matches, one that about a fifth match, and clearing it again.
void BM_ApplySearch(benchmark::State& state) {
  // With case ignored, "sala 1" begins 1 + 10 + 100 + 1000 = 1111 of the 5,000 names.
  static const char* const queries[] = {"sala 4321", "sala 1", ""};
  const QString query = QString::fromUtf8(queries[state.range(0)]);
  std::unique_ptr<MachinesPanel> panel = shownPanel();
  for (auto _ : state) {
    panel->setQuery(query);
    panel->repaint();
    state.PauseTiming();
    // Moves the list away from the measured query, so that the next timed call has a real change
    // to apply. When clearing is measured, the list first gets "sala", which is in every name.
    panel->setQuery(query.isEmpty() ? QStringLiteral("sala") : QString());
    panel->repaint();
    state.ResumeTiming();
  }
  // The loop ends on the other query, so the measured one is set again before counting what it
  // shows.
  panel->setQuery(query);
  state.counters["shown"] = double(panel->shownIDs().size());
  state.SetLabel(query.isEmpty() ? "clear" : query.toStdString());
}
BENCHMARK(BM_ApplySearch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
