// The commands inside one session, against a recording page, on a clock that only the test moves:
// the permission gate, each command's events, pauses and answers, the queue, the badge and the
// screenshot file.

#include "sessionwindow/cli_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QPointer>
#include <deque>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cli/request.h"
#include "sessionwindow/session_page.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using vn::cli::Json;
using Clock = std::chrono::steady_clock;

// Runs what is due in order of time, moving the clock to each deadline in turn.
class FakeTimer final : public CLITimer {
 public:
  Clock::time_point now() const override { return now_; }
  // Only stores the callback with its deadline, counted from the fake clock. Nothing runs until a
  // test calls runUntil or advance, so a delay of 0 ms still means a later turn.
  void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> then) override {
    entries_.push_back({now_ + delay, next_++, context, std::move(then)});
  }
  long elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
  }
  // Until `condition` holds or nothing is left within `limit` of now; whether it held.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    // The end is fixed on entry. Callbacks that schedule further callbacks therefore can't stretch
    // the limit.
    const auto end = now_ + limit;
    // The condition is checked before each entry, so the loop stops at the moment it holds and
    // leaves later entries pending for the next call.
    while (!condition()) {
      // Entries with the same deadline run in the order they were added, because the order number
      // breaks the tie.
      auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.at, a.order) < std::tie(b.at, b.order);
      });
      // The clock stays at the last entry that ran and doesn't move on to the end. advance has to
      // make up the difference itself.
      if (earliest == entries_.end() || earliest->at > end) return false;
      // The entry is moved out and erased before it is called. Its callback may call after, which
      // can reallocate the vector and leave the iterator dangling.
      Entry entry = std::move(*earliest);
      entries_.erase(earliest);
      // The clock never goes backwards, even for an entry whose deadline has already passed.
      now_ = std::max(now_, entry.at);
      // The QPointer turns null once the context object is destroyed. The callback is then
      // dropped, though the clock has still moved to its deadline.
      if (entry.context) entry.then();
    }
    return true;
  }
  void advance(std::chrono::milliseconds by) {
    // The target is taken first, since runUntil moves the clock only as far as the entries it
    // runs. Entries due exactly at the target are included, and the clock then lands on the target
    // even if nothing was due.
    const auto target = now_ + by;
    runUntil([&] { return false; }, by);
    now_ = target;
  }

 private:
  struct Entry {
    Clock::time_point at;
    uint64_t order;
    QPointer<QObject> context;
    std::function<void()> then;
  };
  Clock::time_point start_{};
  Clock::time_point now_{};
  uint64_t next_ = 0;
  std::vector<Entry> entries_;
};

// Turns one batch of input events into one log text. Fields follow in a fixed order (action,
// position, key, text, delta), and events sent in the same call are joined with a bar, as in
// "keydown Enter | keyup Enter".
QString describe(const QVariantList& events) {
  QStringList parts;
  for (const auto& item : events) {
    QVariantMap e = item.toMap();
    QString text = e.value("action").toString();
    if (e.contains("x"))
      text += QStringLiteral(" %1,%2").arg(e.value("x").toLongLong()).arg(e.value("y").toLongLong());
    if (e.contains("key")) text += " " + e.value("key").toString();
    if (e.contains("text")) text += " " + e.value("text").toString();
    if (e.contains("delta")) text += QStringLiteral(" %1").arg(e.value("delta").toLongLong());
    parts << text;
  }
  return parts.join(" | ");
}

// A page that answers on a later turn and writes down every call with the time it came.
class RecordingPage final : public SessionPage {
 public:
  explicit RecordingPage(FakeTimer& timer) : timer_(timer) {}

  QVariantMap info{{"joined", true}, {"width", 1920}, {"height", 1080}, {"clipboard", true}};
  std::deque<PageResult> frameInfos;  // answered in turn; the last one repeats
  PageResult frame;
  PageResult clipboard;
  PageResult clipboardSet{true, std::nullopt};
  // Decides the page's answer to each input batch. Tests replace it to make the session refuse a
  // chosen event.
  std::function<bool(const QVariantList&)> accepts = [](const QVariantList&) { return true; };
  std::vector<std::string> log;

  void start(const PageSettings&) override {}
  void focus() override {}
  void stop() override {}
  void setFit(bool) override {}
  void setMonitor(int) override {}
  void sendCombo(const QStringList&) override {}
  void chat(const QString&) override {}
  void download(const QString&) override {}
  void setClipboard(const QString&) override {}
  void fileCancel() override {}
  void setForwardsShortcuts(bool) override {}
  void fileBegin(const QString&, qint64, PageCallback) override {}
  void fileChunk(const QByteArray&, PageCallback) override {}
  void fileEnd(PageCallback) override {}
  void listFiles(const QString&, PageCallback) override {}
  QWidget* widget() override { return nullptr; }

  // Not written to the log, unlike the other calls below. A command turned away after this
  // question thus leaves the log empty, and the log of an accepted one starts with its own first
  // action.
  void aiInfo(PageCallback done) override { answer(std::move(done), {info, std::nullopt}); }
  void aiFrameInfo(PageCallback done) override {
    record("frameinfo");
    // With no frame information set, the page answers with an error, so a test that needs a
    // frame's age must fill the queue.
    PageResult result = frameInfos.empty() ? PageResult{{}, QString("sem quadro")} : frameInfos.front();
    if (frameInfos.size() > 1) frameInfos.pop_front();
    answer(std::move(done), result);
  }
  void aiFrame(PageCallback done) override {
    record("frame");
    answer(std::move(done), frame);
  }
  void aiInput(const QVariantList& events, PageCallback done) override {
    // Logged before the page decides, so a refused batch appears in the log too. The tests of
    // failing commands rely on this.
    record(describe(events).toStdString());
    answer(std::move(done), {accepts(events), std::nullopt});
  }
  void aiClipboard(PageCallback done) override {
    record("clipboard");
    answer(std::move(done), clipboard);
  }
  void setClipboardAwaited(const QString& text, PageCallback done) override {
    // Logs the length in place of the text, which keeps the quarter-megabyte limit cases readable.
    record("setclipboard " + std::to_string(text.size()));
    answer(std::move(done), clipboardSet);
  }

 private:
  // Writes "@", the milliseconds on the fake clock, a space and the text. The fixture's events
  // method parses exactly this form.
  void record(const std::string& what) {
    log.push_back("@" + std::to_string(timer_.elapsedMs()) + " " + what);
  }
  void answer(PageCallback done, PageResult result) {
    // The callback goes through the timer and never runs inside the call itself. The code under
    // test must therefore cope with answers that arrive after it has returned, and answers still
    // pending when the page is destroyed are dropped.
    timer_.after(0ms, this, [done = std::move(done), result] { done(result); });
  }
  FakeTimer& timer_;
};

class FakeFacts final : public CLISessionFacts {
 public:
  explicit FakeFacts(FakeTimer& timer) : timer_(timer) {}
  bool enabled = true;
  bool live = true;
  std::optional<Account> session = Account{"token-1", "wss://relay.example"};
  bool cloudAllows = true;
  int cloudQuestions = 0;
  std::function<void()> whileAsking;  // changes the session while the cloud is asked

  bool cliEnabled() const override { return enabled; }
  void switchCLIOff() override { enabled = false; }
  bool isLive() const override { return live; }
  std::optional<Account> account() const override { return session; }
  // Needs a session to be set, because it compares the account it is given with the current one.
  // It does so before whileAsking runs, so the question must carry the values that were valid when
  // it was asked.
  void allowsAI(const Account& account, std::function<void(bool)> done) override {
    ++cloudQuestions;
    EXPECT_EQ(account.token, session->token);
    EXPECT_EQ(account.relay, session->relay);
    // Runs before the answer is scheduled, so the change is in place for the whole 100 ms that the
    // question is open. The verdict is copied after it, and changing cloudAllows later doesn't
    // alter an answer under way.
    if (whileAsking) whileAsking();
    timer_.after(100ms, &context_, [done = std::move(done), allows = cloudAllows] { done(allows); });
  }
  Status status() const override { return {"123456789012", "Recepção", 1920, 1080, 15, "linux", 2, 1}; }

 private:
  FakeTimer& timer_;
  // Ties pending cloud answers to the lifetime of this object: once it is gone, the timer drops
  // them.
  QObject context_;
};

class CLICommandsTest : public ::testing::Test {
 protected:
  CLICommandsTest() {
    // The user id and TMPDIR together decide where the private screenshot folder lies. Here it
    // falls inside the test's own temporary folder, as "varnelo-" and the user id.
    env_.uid = getuid();
    env_.set("TMPDIR", dir_.path());
    commands_ = std::make_unique<CLICommands>(page_, facts_, timer_, env_);
  }

  // One command from the moment the cloud has answered; the page log starts with it.
  Json run(const Json& request) {
    std::optional<Json> answer;
    commands_->cliCommand(request, [&](Json a) { answer = std::move(a); });
    // Stops as soon as the answer arrives, so later timers such as the one for the badge stay
    // pending and carry over into the next command. If nothing answers within 60 s of fake time,
    // the test fails and a null value is returned.
    EXPECT_TRUE(timer_.runUntil([&] { return answer.has_value(); })) << request.dump();
    return answer.value_or(Json());
  }
  // The page log with times counted from the first call.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    // The first logged call becomes time zero, which hides the 100 ms the cloud takes. For
    // example, "@100 move 0,0" and "@140 down 0,0 left" become "@0 move 0,0" and "@40 down 0,0
    // left".
    long origin = -1;
    for (const auto& line : page_.log) {
      long at = std::stol(line.substr(1, line.find(' ') - 1));
      if (origin < 0) origin = at;
      lines.push_back("@" + std::to_string(at - origin) + line.substr(line.find(' ')));
    }
    return lines;
  }

  vn::testing::TempDir dir_;
  vn::cli::Env env_;
  // Must be declared before the page and the facts, which take a reference to it. The commands
  // come last, so they are destroyed while everything they were given still exists.
  FakeTimer timer_;
  RecordingPage page_{timer_};
  FakeFacts facts_{timer_};
  std::unique_ptr<CLICommands> commands_;
};

using Lines = std::vector<std::string>;

// Local reasons to refuse must be settled without a question to the cloud. After a positive answer
// the setting, the live state and the account are checked again, since each may have changed in
// the meantime.
TEST_F(CLICommandsTest, TheGateAsksTheCloudAndChecksAgainAfterItsAnswer) {
  struct Case {
    const char* name;
    std::function<void(FakeFacts&)> before;
    std::function<void(FakeFacts&)> whileAsking;
    // Tells a refusal decided locally from one that comes after asking. The final answer alone
    // couldn't show the difference.
    bool asksCloud;
    bool expected;
  };
  const Case cases[] = {
      {"allowed", nullptr, nullptr, true, true},
      {"setting off", [](FakeFacts& f) { f.enabled = false; }, nullptr, false, false},
      {"not live", [](FakeFacts& f) { f.live = false; }, nullptr, false, false},
      {"no settings", [](FakeFacts& f) { f.session.reset(); }, nullptr, false, false},
      {"cloud refuses", [](FakeFacts& f) { f.cloudAllows = false; }, nullptr, true, false},
      {"setting switched off meanwhile", nullptr, [](FakeFacts& f) { f.enabled = false; }, true, false},
      {"session ended meanwhile", nullptr, [](FakeFacts& f) { f.live = false; }, true, false},
      {"another token meanwhile", nullptr, [](FakeFacts& f) { f.session->token = "token-2"; }, true, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own facts and commands, so a changed setting or token doesn't leak into
    // the next one. The clock and page are shared, which is harmless because only the gate's
    // result is compared.
    FakeFacts facts(timer_);
    if (c.before) c.before(facts);
    if (c.whileAsking) facts.whileAsking = [&] { c.whileAsking(facts); };
    CLICommands commands(page_, facts, timer_, env_);
    std::optional<bool> allowed;
    commands.allowsCLI([&](bool a) { allowed = a; });
    EXPECT_TRUE(timer_.runUntil([&] { return allowed.has_value(); })) << c.name;
    EXPECT_EQ(allowed, c.expected) << c.name;
    // Exactly one question is expected even when the state changes meanwhile. A new token leads to
    // a refusal, not to a second question for the new account.
    EXPECT_EQ(facts.cloudQuestions, c.asksCloud ? 1 : 0) << c.name;
  }
}

// The expected times are part of the behaviour. A click moves, waits 40 ms, presses, holds for 35
// ms and releases; a double click adds 60 ms before the second press, giving 0, 40, 75, 135 and
// 170. A chord leaves 20 ms between keys and releases them in reverse order.
TEST_F(CLICommandsTest, EachCommandSendsItsEventsWithItsPausesAndAnswers) {
  // Forty one-byte letters go out as 16, 16 and 8, with 15 ms between pieces. Two-byte letters
  // split earlier: twelve of them, 24 bytes, fill a piece and the thirteenth goes into the next.
  const std::string forty(40, 'x');
  // Each such character takes three bytes. An "x" and seven of them make 22 bytes and 15 code
  // points; an eighth would make 25 bytes and 17 code points, so it moves whole to the next piece.
  // The answer still counts nine characters, not seventeen.
  auto accentedE = [](int count) {  // "e" and a combining acute: one character of two code points
    std::string text;
    for (int i = 0; i < count; ++i)
      text += "e\xCC\x81";
    return text;
  };
  QVariantMap noAge{{"text", "sem idade"}};
  struct Case {
    const char* name;
    Json request;
    Lines events;
    Json answer;
  };
  // Some expected values are derived. A scroll step is 120 wheel units, so 3 gives 360, while -50
  // is held at ten steps and gives -1200. Without a position, scrolling uses the centre, 960,540
  // on a 1920x1080 screen. The last valid pixel is 1919,1079. A CR LF pair counts as one character
  // and becomes one Enter, so "ab", the line break and "cd" make five.
  const Case cases[] = {
      {"move", {{"cmd", "move"}, {"x", 1919}, {"y", 1079}}, {"@0 move 1919,1079"}, {{"ok", true}}},
      {"move off screen",
       {{"cmd", "move"}, {"x", 1920}},
       {},
       {{"ok", false}, {"error", "coordenada fora da tela (1920x1080)"}}},
      {"click at the origin",
       {{"cmd", "click"}},
       {"@0 move 0,0", "@40 down 0,0 left", "@75 up 0,0 left"},
       {{"ok", true}}},
      {"double right click",
       {{"cmd", "click"}, {"x", 5}, {"y", 6}, {"button", "right"}, {"double", true}},
       {"@0 move 5,6", "@40 down 5,6 right", "@75 up 5,6 right", "@135 down 5,6 right", "@170 up 5,6 right"},
       {{"ok", true}}},
      {"unknown button",
       {{"cmd", "click"}, {"button", "other"}},
       {"@0 move 0,0", "@40 down 0,0 left", "@75 up 0,0 left"},
       {{"ok", true}}},
      {"type two lines",
       {{"cmd", "type"}, {"text", "ab\r\ncd"}},
       {"@0 text ab", "@15 keydown Enter | keyup Enter", "@45 text cd"},
       {{"ok", true}, {"caracteres", 5}}},
      {"type nothing", {{"cmd", "type"}}, {}, {{"ok", true}, {"caracteres", 0}}},
      {"type forty letters",
       {{"cmd", "type"}, {"text", forty}},
       {"@0 text " + forty.substr(0, 16), "@15 text " + forty.substr(16, 16), "@30 text " + forty.substr(32)},
       {{"ok", true}, {"caracteres", 40}}},
      {"type accented letters",
       {{"cmd", "type"}, {"text", "ççççççççççççç"}},
       {"@0 text çççççççççççç", "@15 text ç"},
       {{"ok", true}, {"caracteres", 13}}},
      {"type letters with combining marks, never split between pieces",
       {{"cmd", "type"}, {"text", "x" + accentedE(8)}},
       {"@0 text x" + accentedE(7), "@15 text " + accentedE(1)},
       {{"ok", true}, {"caracteres", 9}}},
      {"key chord",
       {{"cmd", "key"}, {"keys", {"ControlLeft", "KeyC"}}},
       {"@0 keydown ControlLeft", "@20 keydown KeyC", "@40 keyup KeyC", "@60 keyup ControlLeft"},
       {{"ok", true}, {"teclas", {"ControlLeft", "KeyC"}}}},
      {"key names that are not plain",
       {{"cmd", "key"}, {"keys", {"Ctrl+C", ""}}},
       {},
       {{"ok", false}, {"error", "nenhuma tecla"}}},
      {"scroll at the centre", {{"cmd", "scroll"}, {"delta", 3}}, {"@0 wheel 960,540 360"}, {{"ok", true}}},
      {"scroll far",
       {{"cmd", "scroll"}, {"x", 4}, {"y", 9}, {"delta", -50}},
       {"@0 wheel 4,9 -1200"},
       {{"ok", true}}},
      {"monitor is not offered",
       {{"cmd", "monitor"}, {"delta", 2}},
       {},
       {{"ok", false},
        {"error",
         "comando não disponível na sessão do app: monitor (enviar, baixar, arquivos, chat e monitor só numa "
         "sessão "
         "própria: varnelo conectar)"}}},
      {"clipboard set at the limit",
       {{"cmd", "clipboard_set"}, {"text", std::string(262'144, 'a')}},
       {"@0 setclipboard 262144"},
       {{"ok", true}}},
      {"clipboard set over the limit",
       {{"cmd", "clipboard_set"}, {"text", std::string(262'145, 'a')}},
       {},
       {{"ok", false}, {"error", "texto grande demais"}}},
  };
  for (const auto& c : cases) {
    // Clearing the log makes each case count its times from its own first call.
    page_.log.clear();
    EXPECT_EQ(run(c.request), c.answer) << c.name;
    EXPECT_EQ(events(), c.events) << c.name;
  }
}

TEST_F(CLICommandsTest, ClipboardAndFrameAnswersCarryWhatThePageKnows) {
  // The page gives the age in milliseconds and the answer gives whole seconds, rounded down: 4500
  // becomes 4. When the page doesn't know the age, the field is left out altogether, as the next
  // case shows.
  page_.clipboard = {QVariantMap{{"text", "olá"}, {"age", 4500}}, std::nullopt};
  EXPECT_EQ(run({{"cmd", "clipboard_get"}}), (Json{{"ok", true}, {"texto", "olá"}, {"copiado_ha_s", 4}}));
  page_.clipboard = {QVariantMap{{"text", "olá"}}, std::nullopt};
  EXPECT_EQ(run({{"cmd", "clipboard_get"}}), (Json{{"ok", true}, {"texto", "olá"}}));
  // Qt would convert this string to true, so the case checks that only a real boolean counts as
  // success.
  page_.clipboardSet = {QVariant("sim"), std::nullopt};
  EXPECT_EQ(run({{"cmd", "clipboard_set"}, {"text", "x"}}),
            vn::cli::failure("não foi possível pôr o texto na área de transferência remota"));

  page_.frameInfos = {{QVariantMap{{"hash", "abc"}, {"age", 70}}, std::nullopt}};
  EXPECT_EQ(run({{"cmd", "frame_info"}}), (Json{{"ok", true}, {"hash", "abc"}, {"idade_ms", 70}}));
  // The page's own error text isn't passed on; the caller gets the tool's fixed wording.
  page_.frameInfos = {{{}, QString("ainda não")}};
  EXPECT_EQ(run({{"cmd", "frame_info"}}), vn::cli::failure("nenhuma imagem recebida ainda"));

  // A remote computer without clipboard support is recognised from the page information, and
  // reading and writing are refused with the same text.
  page_.info["clipboard"] = false;
  const Json old =
      vn::cli::failure("o computador remoto usa uma versão antiga, sem área de transferência compartilhada");
  EXPECT_EQ(run({{"cmd", "clipboard_get"}}), old);
  EXPECT_EQ(run({{"cmd", "clipboard_set"}, {"text", "x"}}), old);
}

TEST_F(CLICommandsTest, AKeyCommandThatFailsHalfWayReleasesWhatItPressed) {
  int downs = 0;
  page_.accepts = [&](const QVariantList& events) {
    // Only key presses are counted, because the left side ends the test early for the others. The
    // first two presses succeed, the third is refused and all releases are accepted.
    return events[0].toMap().value("action") != "keydown" || ++downs < 3;
  };
  EXPECT_EQ(run({{"cmd", "key"}, {"keys", {"ShiftLeft", "AltLeft", "KeyX"}}}),
            vn::cli::failure("a sessão não está ativa"));
  // KeyX gets no release, since its press was refused. The two keys that did go down are released
  // in reverse order, the first at once at 40 ms, so that no modifier stays held on the remote
  // computer.
  EXPECT_EQ(events(), (Lines{"@0 keydown ShiftLeft", "@20 keydown AltLeft", "@40 keydown KeyX",
                             "@40 keyup AltLeft", "@60 keyup ShiftLeft"}));
}

TEST_F(CLICommandsTest, ATypeCommandStopsAtTheFirstRefusedPiece) {
  int pieces = 0;
  // Forty letters would need three pieces. The second is refused but still logged, so two entries
  // show that the third was never sent.
  page_.accepts = [&](const QVariantList&) { return ++pieces < 2; };
  EXPECT_EQ(run({{"cmd", "type"}, {"text", std::string(40, 'y')}}),
            vn::cli::failure("a sessão não está ativa"));
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(CLICommandsTest, RefusedOrInactiveSessionsGetTheirTextsWithoutTouchingThePage) {
  facts_.cloudAllows = false;
  EXPECT_EQ(run({{"cmd", "move"}}), cliPermissionDenied());
  facts_.cloudAllows = true;
  // The cloud now agrees, so this refusal comes from the page information instead. Neither kind of
  // refusal may send input or light the badge.
  page_.info["joined"] = false;
  EXPECT_EQ(run({{"cmd", "move"}}), vn::cli::failure("a sessão não está ativa"));
  EXPECT_TRUE(page_.log.empty());
  EXPECT_FALSE(commands_->aiActive());
}

TEST_F(CLICommandsTest, CommandsOfOneSessionRunOneAfterTheOther) {
  std::vector<Json> answers;
  commands_->cliCommand({{"cmd", "click"}}, [&](Json a) { answers.push_back(a); });
  commands_->cliCommand({{"cmd", "move"}, {"x", 3}, {"y", 4}}, [&](Json a) { answers.push_back(a); });
  // A single click also waits 60 ms after its release before it answers, which is where 135 comes
  // from: 75 + 60. Adding 100 ms for the next gate puts the move at 235.
  ASSERT_TRUE(timer_.runUntil([&] { return answers.size() == 2; }));
  // The move's own gate (100 ms for the cloud) starts only once the click has answered at 135.
  EXPECT_EQ(events(), (Lines{"@0 move 0,0", "@40 down 0,0 left", "@75 up 0,0 left", "@235 move 3,4"}));
}

TEST_F(CLICommandsTest, TheBadgeStaysFourSecondsAfterTheLastCommand) {
  std::vector<bool> changes;
  // Records changes only, so the final comparison also proves that a second command doesn't
  // announce the badge again while it is already showing.
  QObject::connect(commands_.get(), &CLICommands::aiActiveChanged, [&](bool on) { changes.push_back(on); });
  run({{"cmd", "move"}});
  EXPECT_TRUE(commands_->aiActive());
  timer_.advance(2000ms);
  run({{"cmd", "move"}});
  // The first command's four seconds run out during this step, 1900 ms in: 2000 ms had passed and
  // the second command's gate took 100. The badge has to survive that old deadline and go out only
  // four seconds after the second command.
  timer_.advance(3999ms);
  EXPECT_TRUE(commands_->aiActive());
  timer_.advance(1ms);
  EXPECT_FALSE(commands_->aiActive());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));

  run({{"cmd", "monitor"}});  // refused, but it reached the page: the badge shows
  EXPECT_TRUE(commands_->aiActive());
  // Turns the badge off at once and also switches the setting off, without waiting for the four
  // seconds to pass.
  commands_->disableCLI();
  EXPECT_FALSE(commands_->aiActive());
  EXPECT_FALSE(facts_.enabled);
  // Goes past the deadline left over from the refused command. It must not announce a second
  // "off".
  timer_.advance(5000ms);
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
}

class ScreenshotTest : public CLICommandsTest {
 protected:
  // Packs the bytes the way the page delivers a frame: base64 text with the size and the age in
  // milliseconds. The size is simply stated and need not match the bytes.
  void frameOf(const QByteArray& jpeg) {
    page_.frame = {
        QVariantMap{
            {"b64", QString::fromLatin1(jpeg.toBase64())}, {"width", 800}, {"height", 600}, {"age", 20}},
        std::nullopt};
  }
};

TEST_F(ScreenshotTest, WritesTheFrameToAFreshPrivateFile) {
  // Starts with the JPEG start marker FF D8 and ends with the end marker FF D9. The screenshot
  // command looks for both, while the content between them doesn't have to be a real picture.
  const QByteArray jpeg("\xFF\xD8jpeg\xFF\xD9");
  frameOf(jpeg);
  const std::string target = dir_.file("tela.jpg");
  // The old contents are longer than the new ones and the mode is wider than wanted. Leftover
  // bytes or an inherited 0644 would therefore show up in the checks below.
  vn::testing::writeFile(target, "old contents that are longer");
  chmod(target.c_str(), 0644);
  Json answer = run({{"cmd", "screenshot"}, {"agora", true}, {"path", target}});
  EXPECT_EQ(answer,
            (Json{{"ok", true}, {"path", target}, {"width", 800}, {"height", 600}, {"idade_ms", 20}}));
  EXPECT_EQ(vn::testing::readFile(target), jpeg.toStdString());
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A relative path goes to the tool's private temporary folder.
  const std::string folder = dir_.file("varnelo-" + std::to_string(getuid()));
  // The requested name isn't kept: the file always gets the fixed name inside the private folder.
  EXPECT_EQ(run({{"cmd", "screenshot"}, {"agora", true}, {"path", "rel.jpg"}})["path"],
            folder + "/varnelo-tela.jpg");
  // lstat looks at the entry itself and doesn't follow a link, so the mode checked is that of the
  // folder really standing there.
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ScreenshotTest, RefusesWhatTheToolRefuses) {
  frameOf("\xFF\xD8jpeg\xFF\xD9");
  const std::string victim = dir_.file("victim");
  vn::testing::writeFile(victim, "keep");
  const std::string link = dir_.file("link.jpg");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string folderPath = dir_.file("pasta.jpg");
  ASSERT_EQ(mkdir(folderPath.c_str(), 0700), 0);
  // Neither a link nor a folder may be replaced or followed. The victim's contents are read
  // afterwards to show that nothing was written through the link.
  for (const std::string& path : {link, folderPath})
    EXPECT_EQ(run({{"cmd", "screenshot"}, {"agora", true}, {"path", path}}),
              vn::cli::failure("não é um arquivo comum: " + path));
  EXPECT_EQ(vn::testing::readFile(victim), "keep");

  // A private folder that someone else made, or that is a link, is not written into.
  const std::string folder = dir_.file("varnelo-" + std::to_string(getuid()));
  // The link points to the test folder, so a write that followed it would leave the picture there
  // under its fixed name. The check two lines down looks for exactly that file.
  ASSERT_EQ(symlink(dir_.path().c_str(), folder.c_str()), 0);
  EXPECT_EQ(run({{"cmd", "screenshot"}, {"agora", true}})["ok"], false);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("varnelo-tela.jpg")));

  const std::string nowhere = dir_.file("missing/tela.jpg");
  // Searching backwards from position 0 matches only at the start, so this tests a prefix.
  // Whatever follows the path in the message is left open.
  EXPECT_EQ(
      run({{"cmd", "screenshot"}, {"agora", true}, {"path", nowhere}})["error"].get<std::string>().rfind(
          "não foi possível gravar " + nowhere, 0),
      0u);
  // The first has no start marker and the second no end marker. The second literal is split in two
  // because the "c" of "cut" is a hexadecimal digit and would otherwise be read as part of the
  // escape before it.
  for (const char* notJpeg : {"jpeg",
                              "\xFF\xD8"
                              "cut short"}) {
    frameOf(notJpeg);
    EXPECT_EQ(run({{"cmd", "screenshot"}, {"agora", true}, {"path", dir_.file("x.jpg")}}),
              vn::cli::failure("nenhuma imagem recebida ainda"));
  }
  page_.frame = {QVariantMap{{"b64", "não é base64!"}}, std::nullopt};
  EXPECT_EQ(run({{"cmd", "screenshot"}, {"agora", true}, {"path", dir_.file("x.jpg")}}),
            vn::cli::failure("nenhuma imagem recebida ainda"));
  // Covers all three bad frames above: the data is checked before the target is created, or at
  // least nothing is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("x.jpg")));
}

TEST_F(ScreenshotTest, WaitsForAFreshFrameAtMostAboutNineTenthsOfASecond) {
  frameOf("\xFF\xD8jpeg\xFF\xD9");
  const std::string target = dir_.file("tela.jpg");
  // Never fresh: looks every 50 ms and gives up once 0.9 s have passed.
  page_.frameInfos = {{QVariantMap{{"hash", "a"}, {"age", 5000}}, std::nullopt}};
  EXPECT_EQ(run({{"cmd", "screenshot"}, {"path", target}})["ok"], true);
  Lines stale = events();
  ASSERT_FALSE(stale.empty());
  EXPECT_EQ(stale.back(), "@900 frame");
  // The last look comes at 850 ms. By the next step 900 ms have passed, so the frame is taken as
  // it is, and the command succeeds even though the picture is old.
  EXPECT_EQ(std::count(stale.begin(), stale.end(), "@850 frameinfo"), 1);
  EXPECT_EQ(stale.size(), 19u);  // 18 looks (0, 50, ..., 850) and the frame

  // Fresh on the third look: 250 ms old when 100 ms have passed is just within the slack.
  page_.log.clear();
  // What counts is the age less the time already waited. The first look gives 400 - 0, which is
  // too old, and the third gives 250 - 100 = 150, which is accepted. The failed look in between
  // only means another try 50 ms later and doesn't end the wait.
  page_.frameInfos = {{QVariantMap{{"age", 400}}, std::nullopt},
                      {{}, QString("falhou")},
                      {QVariantMap{{"age", 250}}, std::nullopt}};
  EXPECT_EQ(run({{"cmd", "screenshot"}, {"path", target}})["ok"], true);
  EXPECT_EQ(events(), (Lines{"@0 frameinfo", "@50 frameinfo", "@100 frameinfo", "@100 frame"}));
}

}  // namespace
