// The command-line bridge's registry of running sessions and its setting.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "sessionwindow/cli_bridge.h"
#include "sessionwindow/session_model.h"
#include "tests/sessionmodel/fixture.h"

namespace {

// The services hold pointers into fakes, so fakes must outlive the model; the tests keep it in the
// fixture and the models as locals.
std::unique_ptr<SessionModel> makeModel(FakeServices& fakes) {
  return std::make_unique<SessionModel>([] { return std::make_unique<FakeSessionPage>(); }, fakes.services());
}

class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startSessionTestApp(); }
  // The bridge is one object for the whole program, so an entry left by one test would show up in
  // the next one's list.
  void TearDown() override {
    for (SessionModel* model : CLIBridge::shared().sessions())
      CLIBridge::shared().unregisterSession(model);
  }
  FakeServices fakes;
};

TEST_F(RegistryTest, RegisteringTwiceLeavesOneEntryAtTheEnd) {
  auto first = makeModel(fakes);
  auto second = makeModel(fakes);
  CLIBridge& bridge = CLIBridge::shared();
  bridge.registerSession(first.get());
  bridge.registerSession(second.get());
  // Registering again moves the entry instead of doubling it: first, second becomes second, first.
  bridge.registerSession(first.get());
  EXPECT_EQ(bridge.sessions(), (QList<SessionModel*>{second.get(), first.get()}));
  bridge.unregisterSession(second.get());
  EXPECT_EQ(bridge.sessions(), (QList<SessionModel*>{first.get()}));
}

TEST_F(RegistryTest, AReleasedModelNoLongerCounts) {
  auto kept = makeModel(fakes);
  auto released = makeModel(fakes);
  kept->start(testConfig());
  released->start(testConfig(QStringLiteral("111111111111")));
  ASSERT_EQ(CLIBridge::shared().sessions().size(), 2);
  // Destroyed without a stop, the model must still leave the registry, or the list would hold a
  // dangling pointer.
  released.reset();
  EXPECT_EQ(CLIBridge::shared().sessions(), (QList<SessionModel*>{kept.get()}));
}

TEST_F(RegistryTest, PermissionDeniedIsTheFixedRefusal) {
  const nlohmann::json& answer = CLIBridge::permissionDenied();
  // Compared as parsed JSON, so the order of the keys does not matter, only their names and
  // values.
  EXPECT_EQ(
      answer,
      nlohmann::json::parse(
          R"({"ok":false,"desligado":true,"error":"O controle por IA exige autorização ativa da sua conta na nuvem."})"));
  EXPECT_STREQ(CLIBridge::enabledKey, "cliAccess");
}

// An empty stored means the key is missing from the settings, which is not the same as a stored
// false.
struct EnabledCase {
  const char* label;
  std::optional<QVariant> stored;
  bool enabled;
};

class EnabledTable : public RegistryTest, public ::testing::WithParamInterface<EnabledCase> {};

TEST_P(EnabledTable, SettingIsReadStrictlyAndAfresh) {
  {
    // The inner scope ends this object before the setting is read, which writes its change out.
    QSettings settings;
    if (GetParam().stored) {
      settings.setValue(CLIBridge::enabledKey, *GetParam().stored);
    } else {
      settings.remove(CLIBridge::enabledKey);
    }
  }
  EXPECT_EQ(CLIBridge::enabled(), GetParam().enabled) << GetParam().label;
}

// Only a boolean false or the text "false" switches access off. A missing key, the number 0 and
// the text "no" leave it on, so a plain conversion to bool would not do: it turns 0 into false.
INSTANTIATE_TEST_SUITE_P(
    Setting, EnabledTable,
    ::testing::Values(EnabledCase{"absent", std::nullopt, true}, EnabledCase{"true", QVariant(true), true},
                      EnabledCase{"false", QVariant(false), false},
                      EnabledCase{"text false", QVariant(QStringLiteral("false")), false},
                      EnabledCase{"text true", QVariant(QStringLiteral("true")), true},
                      EnabledCase{"a number", QVariant(0), true},
                      EnabledCase{"other text", QVariant(QStringLiteral("no")), true}));

TEST_F(RegistryTest, StoredFalseReadBackFromTheFileStaysOff) {
  QString file;
  {
    QSettings settings;
    settings.remove(CLIBridge::enabledKey);
    // Pending changes are written out first, so that they cannot later overwrite the file written
    // by hand below.
    settings.sync();
    file = settings.fileName();
  }
  QDir().mkpath(QFileInfo(file).absolutePath());
  vn::testing::writeFile(file.toStdString(), "[General]\ncliAccess=false\n");
  QSettings reread;
  // Picks up the file changed behind the settings' back. INI files store no types, so false
  // returns as text, the form the command-line setting has after a restart.
  reread.sync();
  ASSERT_EQ(reread.value(CLIBridge::enabledKey).typeId(), QMetaType::QString) << "the file gives text back";
  EXPECT_FALSE(CLIBridge::enabled());
}

}  // namespace
