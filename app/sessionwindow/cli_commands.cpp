/*
 * Runs command-line requests against one session page, one at a time. A request waits in queue_
 * until startNext wraps it in a Run; it then passes the permission gate and a page query before
 * runCommand picks its handler. The handler ends in run->done, which delivers the answer and
 * starts the next request, so a path that skipped it would stall the queue. Input commands become
 * lists of Steps that runSteps plays with pauses from the timer. Callbacks that need this object
 * again hold it through a QPointer, because the page and the account may answer after it is gone.
 */
#include "sessionwindow/cli_commands.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

#include "internal/cli/commands.h"
#include "internal/cli/paths.h"
#include "internal/cli/request.h"
#include "internal/viewer/messages.h"
#include "sessionwindow/session_page.h"

using vn::cli::Json;
using namespace std::chrono_literals;
namespace pace = vn::cli::pace;

namespace {

constexpr char kNotActive[] = "a sessão não está ativa";
constexpr char kNoImage[] = "nenhuma imagem recebida ainda";
constexpr char kNoClipboard[] =
    "o computador remoto usa uma versão antiga, sem área de transferência compartilhada";
// Counted in UTF-16 units, as QString::size() does, so a character outside the Basic Multilingual
// Plane uses up two.
constexpr int kMaxClipboardUnits = 262'144;

Json bad(const std::string& text) {
  return vn::cli::failure(text);
}

Json ok(Json answer = Json::object()) {
  answer["ok"] = true;
  return answer;
}

// Turns a page value into an integer without rounding: 1280 and 1280.0 both give 1280, while
// 1280.5, text and an absent value give nothing, so that each caller picks its own fallback.
std::optional<int64_t> wholeNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return value.toLongLong();
    case QMetaType::ULongLong:
      // Above INT64_MAX the conversion below would come out negative.
      if (value.toULongLong() > static_cast<qulonglong>(INT64_MAX)) return std::nullopt;
      return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
      double number = value.toDouble();
      // The limit lies just under 2^53, up to which a double holds every whole number exactly; it
      // also keeps the cast below within range.
      if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > 9.0e15)
        return std::nullopt;
      return static_cast<int64_t>(number);
    }
    default:
      return std::nullopt;
  }
}

// A page call can succeed and still deliver something other than an object, so handlers check this
// before they read fields.
bool isMap(const PageResult& result) {
  return result.ok() && result.value.typeId() == QMetaType::QVariantMap;
}

// Stricter than toBool() alone, which would also accept a nonzero number or a text such as "yes".
bool isTrue(const QVariant& value) {
  return value.typeId() == QMetaType::Bool && value.toBool();
}

// A missing field, a fraction, a text and a value beyond int64_t all read as 0.
int64_t intField(const Json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end()) return 0;
  if (it->is_number_integer()) {
    // The JSON library keeps large positive integers as unsigned; without this test they would
    // wrap to negative numbers.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return it->get<int64_t>();
  }
  return 0;
}

std::string stringField(const Json& request, const char* name) {
  auto it = request.find(name);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolField(const Json& request, const char* name) {
  auto it = request.find(name);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

QVariantMap pageEvent(const char* action) {
  return QVariantMap{{QStringLiteral("action"), QString::fromLatin1(action)}};
}

QVariantMap pointerEvent(const char* action, int64_t x, int64_t y) {
  QVariantMap map = pageEvent(action);
  map.insert(QStringLiteral("x"), qlonglong(x));
  map.insert(QStringLiteral("y"), qlonglong(y));
  return map;
}

QVariantMap keyEvent(const char* action, const QString& key) {
  QVariantMap map = pageEvent(action);
  map.insert(QStringLiteral("key"), key);
  return map;
}

// Byte offsets at which the user-perceived characters of UTF-8 `text` begin.
std::vector<std::size_t> characterStarts(const QString& text) {
  std::vector<std::size_t> starts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  std::size_t bytes = 0;
  qsizetype previous = 0;
  // Each round records where the character ending at `next` began. The finder returns -1 after the
  // last boundary, which ends the loop. For "aéb" the starts are 0, 1 and 3, since é takes two
  // bytes.
  for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
    starts.push_back(bytes);
    bytes += static_cast<std::size_t>(text.mid(previous, next - previous).toUtf8().size());
    previous = next;
  }
  return starts;
}

std::size_t characterCount(const QString& text) {
  return characterStarts(text).size();
}

// A typed piece counts what people see as one character, so none is ever split between pieces.
vn::viewer::UnitLength characterLength(const QString& line) {
  // The first start beyond `at` ends the current character; the last character runs to the end of
  // the text. With starts 0, 1 and 3, position 1 gives length 2. This holds only if `text` is the
  // UTF-8 form of the same `line` the starts were taken from.
  return [starts = characterStarts(line)](std::string_view text, std::size_t at) {
    auto next = std::upper_bound(starts.begin(), starts.end(), at);
    return (next == starts.end() ? text.size() : *next) - at;
  };
}

}  // namespace

// --- the real timer ---

namespace {

class QtTimer final : public CLITimer {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> then) override {
    // Qt drops the call when `context` is destroyed first; the delayed steps below rely on that
    // when they use their pointer unchecked.
    QTimer::singleShot(delay, context, std::move(then));
  }
};

}  // namespace

std::unique_ptr<CLITimer> makeQtTimer() {
  return std::make_unique<QtTimer>();
}

// --- the commands ---

struct CLICommands::Run {
  Json request;
  std::string command;
  // Taken from the page's aiInfo answer at the start of the command; a size that is missing or not
  // whole stays 0.
  int64_t width = 0;
  int64_t height = 0;
  bool clipboard = false;
  // To be called once on each path: it also starts the next queued command.
  Answer done;
};

// One hand-over to the page: its events go together in a single call, and the pause runs before
// the following step.
struct CLICommands::Step {
  QVariantList events;
  bool counts = false;  // a refusal of these events ends the command
  std::chrono::milliseconds pause{0};
};

// Page, facts and timer are kept as references, so they must outlive this object.
CLICommands::CLICommands(SessionPage& page, CLISessionFacts& facts, CLITimer& timer, vn::cli::Env env,
                         QObject* parent)
    : QObject(parent), page_(page), facts_(facts), timer_(timer), env_(std::move(env)) {}

bool CLICommands::isLiveForCLI() const {
  return facts_.isLive();
}

std::string CLICommands::computerID() const {
  return facts_.status().computerID;
}

// Refuses at once if the setting is off, the session is not live or it has no account; only then
// is the account asked. The same conditions are tested again when its answer comes.
void CLICommands::allowsCLI(std::function<void(bool)> done) {
  auto asked = facts_.account();
  if (!facts_.cliEnabled() || !facts_.isLive() || !asked) {
    done(false);
    return;
  }
  QPointer<CLICommands> self(this);
  facts_.allowsAI(*asked, [self, asked, done = std::move(done)](bool allowed) {
    if (!self) return done(false);
    // The session may have changed while the cloud was asked.
    auto now = self->facts_.account();
    // Comparing the tokens keeps a permission given for one account from counting for another that
    // the session switched to meanwhile.
    done(allowed && self->facts_.cliEnabled() && self->facts_.isLive() && now && now->token == asked->token);
  });
}

// The monitor is counted from 0 inside and from 1 in the answer, so the first one is reported as
// 1.
Json CLICommands::cliStatus() const {
  CLISessionFacts::Status status = facts_.status();
  return Json{{"id", status.computerID},     {"computador", status.title},   {"state", "ao vivo"},
              {"width", status.width},       {"height", status.height},      {"fps", status.fps},
              {"platform", status.platform}, {"monitores", status.monitors}, {"monitor", status.monitor + 1}};
}

void CLICommands::cliCommand(const Json& request, std::function<void(Json)> done) {
  queue_.push_back({request, std::move(done)});
  // While a command is in progress the new one only waits; run->done of the one ahead will reach
  // it.
  if (!running_) startNext();
}

void CLICommands::startNext() {
  if (queue_.empty()) {
    running_ = false;
    return;
  }
  running_ = true;
  auto run = std::make_shared<Run>();
  // Request and callback are moved out before pop_front destroys the entry that holds them.
  run->request = std::move(queue_.front().request);
  Answer done = std::move(queue_.front().done);
  queue_.pop_front();
  QPointer<CLICommands> self(this);
  // The next command starts only once this one has answered, whatever its outcome.
  run->done = [self, done = std::move(done)](Json answer) {
    // running_ is still true here, so a request added from inside this callback joins the queue
    // instead of starting beside it. The answer goes out even if this object is gone; only the
    // next start depends on it.
    done(std::move(answer));
    if (self) self->startNext();
  };
  runCLI(std::move(run));
}

// The gate in front of every command: permission first, then the page's own word that it has
// joined the session. Nothing is sent to the remote computer before both are there.
void CLICommands::runCLI(std::shared_ptr<Run> run) {
  run->command = stringField(run->request, "cmd");
  QPointer<CLICommands> self(this);
  allowsCLI([self, run](bool allowed) {
    if (!self) return run->done(bad(kNotActive));
    if (!allowed) return run->done(cliPermissionDenied());
    if (!self->facts_.isLive()) return run->done(bad(kNotActive));
    self->page_.aiInfo([self, run](PageResult info) {
      if (!self) return run->done(bad(kNotActive));
      if (!isMap(info) || !isTrue(info.value.toMap().value(QStringLiteral("joined"))))
        return run->done(bad(kNotActive));
      // The badge comes on only after the gate, so a refused request does not show it, and before
      // the command acts.
      self->markAI();
      QVariantMap facts = info.value.toMap();
      run->width = wholeNumber(facts.value(QStringLiteral("width"))).value_or(0);
      run->height = wholeNumber(facts.value(QStringLiteral("height"))).value_or(0);
      run->clipboard = isTrue(facts.value(QStringLiteral("clipboard")));
      self->runCommand(run);
    });
  });
}

// Chooses the handler by name. Each branch leads to run->done, also for an unknown or empty name,
// which is answered with an error.
void CLICommands::runCommand(std::shared_ptr<Run> run) {
  namespace cmd = vn::cli::cmd;
  const std::string& command = run->command;
  if (command == cmd::kFrameInfo) return frameInfo(run);
  if (command == cmd::kScreenshot) return screenshot(run);
  if (command == cmd::kMove || command == cmd::kClick) {
    int64_t x = intField(run->request, "x"), y = intField(run->request, "y");
    // Tested before any event is sent, so a refused click does not move the pointer first.
    if (auto outside = vn::cli::offScreen(x, y, run->width, run->height, vn::cli::UnknownScreen::OutsideZero))
      return run->done(bad(*outside));
    if (command == cmd::kClick) return click(run);
    return input({pointerEvent("move", x, y)},
                 [run](bool accepted) { run->done(accepted ? ok() : bad(kNotActive)); });
  }
  if (command == cmd::kType) return type(run);
  if (command == cmd::kKey) return key(run);
  if (command == cmd::kScroll) {
    // Unlike a move or click, a scroll is not refused for its position: scrollPoint works out the
    // point to use from the sent values and the screen size.
    auto [x, y] = vn::cli::scrollPoint(intField(run->request, "x"), intField(run->request, "y"), run->width,
                                       run->height);
    QVariantMap wheel = pointerEvent("wheel", x, y);
    wheel.insert(QStringLiteral("delta"), qlonglong(vn::cli::wheelAmount(intField(run->request, "delta"))));
    return input({wheel}, [run](bool accepted) { run->done(accepted ? ok() : bad(kNotActive)); });
  }
  if (command == cmd::kClipboardGet) return clipboardGet(run);
  if (command == cmd::kClipboardSet) return clipboardSet(run);
  run->done(bad("comando não disponível na sessão do app: " + command +
                " (enviar, baixar, arquivos, chat e monitor só numa sessão própria: varnelo conectar)"));
}

// Reports on the latest image without fetching it. A hash that is not text becomes empty and an
// unreadable age becomes 0.
void CLICommands::frameInfo(std::shared_ptr<Run> run) {
  page_.aiFrameInfo([run](PageResult result) {
    if (!isMap(result)) return run->done(bad(kNoImage));
    QVariantMap frame = result.value.toMap();
    QVariant hash = frame.value(QStringLiteral("hash"));
    run->done(
        ok({{"hash", hash.typeId() == QMetaType::QString ? hash.toString().toStdString() : std::string()},
            {"idade_ms", wholeNumber(frame.value(QStringLiteral("age"))).value_or(0)}}));
  });
}

void CLICommands::screenshot(std::shared_ptr<Run> run) {
  // With "agora" the image at hand is taken, whatever its age. Otherwise the start time fixed here
  // travels through all polls, so the limit covers the whole wait.
  if (boolField(run->request, "agora")) return takeFrame(run);
  waitForFreshFrame(run, timer_.now());
}

// Asks for the frame's age, pauses for kFramePoll and asks again, until the frame is fresh or
// kFreshLimit has passed.
void CLICommands::waitForFreshFrame(std::shared_ptr<Run> run, std::chrono::steady_clock::time_point start) {
  QPointer<CLICommands> self(this);
  page_.aiFrameInfo([self, run, start](PageResult result) {
    if (!self) return run->done(bad(kNotActive));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(self->timer_.now() - start);
    if (isMap(result)) {
      // A frame that arrived no earlier than a little before the command began is fresh.
      auto age = wholeNumber(result.value.toMap().value(QStringLiteral("age")));
      // After 300 ms of waiting, a frame aged 300 ms arrived just as the wait began and passes; an
      // older one passes only within kFreshSlack.
      if (age && *age <= elapsed.count() + pace::kFreshSlack.count()) return self->takeFrame(run);
    }
    self->timer_.after(pace::kFramePoll, self, [self, run, start] {
      // Past the limit an older frame is taken instead of giving an error; idade_ms tells the
      // caller how old it is. A failed age query also ends up here, after its polls.
      if (self->timer_.now() - start >= pace::kFreshLimit) return self->takeFrame(run);
      self->waitForFreshFrame(run, start);
    });
  });
}

// Fetches the image, decodes and checks it, and writes it to disk. Nothing is written unless the
// decoded bytes look like a JPEG.
void CLICommands::takeFrame(std::shared_ptr<Run> run) {
  QPointer<CLICommands> self(this);
  page_.aiFrame([self, run](PageResult result) {
    if (!self) return run->done(bad(kNotActive));
    if (!isMap(result)) return run->done(bad(kNoImage));
    QVariantMap frame = result.value.toMap();
    QVariant encoded = frame.value(QStringLiteral("b64"));
    if (encoded.typeId() != QMetaType::QString) return run->done(bad(kNoImage));
    // With the abort option one wrong character fails the whole decoding; by default Qt would skip
    // it and return altered bytes.
    auto decoded = QByteArray::fromBase64Encoding(encoded.toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return run->done(bad(kNoImage));
    const QByteArray& bytes = *decoded;
    const std::string_view jpeg(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!vn::cli::looksLikeJpeg(jpeg)) return run->done(bad(kNoImage));

    // A relative path is replaced just like a missing one, as it would resolve against this
    // application's working directory, not the tool's. The answer names the path really written.
    std::string path = stringField(run->request, "path");
    // Never a fixed name in a shared folder: the tool's own private temporary folder.
    if (path.empty() || path.front() != '/') path = vn::cli::defaultScreenshotPath(self->env_);
    if (vn::Status written = vn::cli::writeScreenshot(path, jpeg, self->env_); !written)
      return run->done(bad(written.error().text));
    run->done(ok({{"path", path},
                  {"width", wholeNumber(frame.value(QStringLiteral("width"))).value_or(run->width)},
                  {"height", wholeNumber(frame.value(QStringLiteral("height"))).value_or(run->height)},
                  {"idade_ms", wholeNumber(frame.value(QStringLiteral("age"))).value_or(0)}}));
  });
}

void CLICommands::click(std::shared_ptr<Run> run) {
  int64_t x = intField(run->request, "x"), y = intField(run->request, "y");
  std::string button = stringField(run->request, "button");
  // A missing or unknown button counts as the left one.
  if (button != "right" && button != "middle") button = "left";
  const QString key = QString::fromStdString(button);
  auto steps = std::make_shared<std::vector<Step>>();
  // Only the move counts: if it is refused, no button goes down. After that the release is sent
  // even when the press was refused. A double click makes five steps: move, down, up, down, up.
  steps->push_back({{pointerEvent("move", x, y)}, true, pace::kAfterMove});
  for (int i = 0; i < (boolField(run->request, "double") ? 2 : 1); ++i) {
    QVariantMap down = pointerEvent("down", x, y), up = pointerEvent("up", x, y);
    down.insert(QStringLiteral("key"), key);
    up.insert(QStringLiteral("key"), key);
    steps->push_back({{down}, false, pace::kButtonHeld});
    steps->push_back({{up}, false, pace::kAfterButton});
  }
  runSteps(steps, 0,
           [run](std::optional<std::size_t> failed) { run->done(failed ? bad(kNotActive) : ok()); });
}

// Builds the whole list of steps first, then plays it. Two short lines "ab" and "c" become three
// steps: text "ab", Enter, text "c".
void CLICommands::type(std::shared_ptr<Run> run) {
  const std::string text = stringField(run->request, "text");
  auto steps = std::make_shared<std::vector<Step>>();
  auto lines = vn::cli::typedLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    QString line = QString::fromUtf8(lines[i].data(), static_cast<qsizetype>(lines[i].size()));
    // A line longer than kMaxTextUnits is spread over several text events; a refused one ends the
    // command, so later text is not typed after a gap.
    for (const std::string& piece :
         vn::viewer::typedPieces(lines[i], vn::viewer::kMaxTextUnits, characterLength(line))) {
      QVariantMap typed = pageEvent("text");
      typed.insert(QStringLiteral("text"), QString::fromStdString(piece));
      steps->push_back({{typed}, true, pace::kAfterPiece});
    }
    // Enter goes between lines and not after the last, so three lines give two. Press and release
    // share one step and have no pause between them.
    if (i + 1 < lines.size())
      steps->push_back(
          {{keyEvent("keydown", QStringLiteral("Enter")), keyEvent("keyup", QStringLiteral("Enter"))},
           false,
           pace::kAfterEnter});
  }
  // Counts visible characters of the text as sent, line breaks included; an e followed by a
  // combining accent counts once.
  const auto characters = static_cast<int64_t>(characterCount(QString::fromStdString(text)));
  runSteps(steps, 0, [run, characters](std::optional<std::size_t> failed) {
    run->done(failed ? bad(kNotActive) : ok({{"caracteres", characters}}));
  });
}

void CLICommands::key(std::shared_ptr<Run> run) {
  // Entries that are not text or not plain key names are left out silently; the command fails only
  // if none remain, and "teclas" in the answer lists those used.
  std::vector<std::string> names;
  auto keys = run->request.find("keys");
  if (keys != run->request.end() && keys->is_array())
    for (const auto& name : *keys)
      if (name.is_string() && vn::cli::isPlainKeyName(name.get<std::string>())) names.push_back(name);
  if (names.empty()) return run->done(bad("nenhuma tecla"));

  // Releases run backwards: after ctrl, shift and a went down, a comes up first and ctrl last. The
  // loop tests before it decrements, so `pressed` 0 gives an empty list and no unsigned wrap.
  auto releases = [names](std::size_t pressed) {
    auto steps = std::make_shared<std::vector<Step>>();
    for (std::size_t i = pressed; i-- > 0;)
      steps->push_back({{keyEvent("keyup", QString::fromStdString(names[i]))}, false, pace::kPerKey});
    return steps;
  };
  auto presses = std::make_shared<std::vector<Step>>();
  for (const auto& name : names)
    presses->push_back({{keyEvent("keydown", QString::fromStdString(name))}, true, pace::kPerKey});

  QPointer<CLICommands> self(this);
  runSteps(presses, 0, [self, run, names, releases](std::optional<std::size_t> failed) {
    if (!self) return run->done(bad(kNotActive));
    // Every key that went down comes up again, also after a failure, so that no modifier stays
    // held on the remote computer.
    std::size_t pressed = failed ? *failed : names.size();
    // The failed index equals the number of keys accepted before it: a failure at index 2 means
    // names 0 and 1 are down. Releases do not count, so one refused release does not stop the
    // others, and the answer depends on the presses alone.
    self->runSteps(releases(pressed), 0, [run, names, failed](std::optional<std::size_t>) {
      run->done(failed ? bad(kNotActive) : ok({{"teclas", names}}));
    });
  });
}

void CLICommands::clipboardGet(std::shared_ptr<Run> run) {
  if (!run->clipboard) return run->done(bad(kNoClipboard));
  page_.aiClipboard([run](PageResult result) {
    if (!isMap(result)) return run->done(bad(kNoClipboard));
    QVariantMap clipboard = result.value.toMap();
    QVariant text = clipboard.value(QStringLiteral("text"));
    Json answer = {
        {"texto", text.typeId() == QMetaType::QString ? text.toString().toStdString() : std::string()}};
    auto age = wholeNumber(clipboard.value(QStringLiteral("age")));
    // Milliseconds become whole seconds, 2500 giving 2; with an unknown or negative age the field
    // is left out.
    if (age && *age >= 0) answer["copiado_ha_s"] = *age / 1000;
    run->done(ok(std::move(answer)));
  });
}

void CLICommands::clipboardSet(std::shared_ptr<Run> run) {
  if (!run->clipboard) return run->done(bad(kNoClipboard));
  QString text = QString::fromStdString(stringField(run->request, "text"));
  if (text.size() > kMaxClipboardUnits) return run->done(bad("texto grande demais"));
  // Success is reported only when the page answers with a true boolean; a failed call and any
  // other value give the error.
  page_.setClipboardAwaited(text, [run](PageResult result) {
    run->done(result.ok() && isTrue(result.value)
                  ? ok()
                  : bad("não foi possível pôr o texto na área de transferência remota"));
  });
}

// Reduces the page's answer to yes or no: only a successful call that returns true counts as
// accepted.
void CLICommands::input(const QVariantList& events, std::function<void(bool)> accepted) {
  page_.aiInput(events, [accepted = std::move(accepted)](PageResult result) {
    accepted(result.ok() && isTrue(result.value));
  });
}

// Plays one step, then calls itself from the timer with the next index. The shared pointer keeps
// the list alive between calls, and an empty list finishes at once without a failure.
void CLICommands::runSteps(std::shared_ptr<std::vector<Step>> steps, std::size_t index,
                           std::function<void(std::optional<std::size_t>)> finished) {
  if (index >= steps->size()) return finished(std::nullopt);
  QPointer<CLICommands> self(this);
  const Step& step = (*steps)[index];
  input(step.events, [self, steps, index, finished](bool accepted) {
    if (!self) return finished(index);
    const Step& step = (*steps)[index];
    if (step.counts && !accepted) return finished(index);
    // The pause starts only when the page has answered, and it also follows the last step. If this
    // object goes during the pause, the timer drops the call and `finished` does not run.
    self->timer_.after(step.pause, self,
                       [self, steps, index, finished] { self->runSteps(steps, index + 1, finished); });
  });
}

// Each command restarts the linger time by raising the generation, which voids earlier timers.
// With commands at 0 and 3000 ms, the timer firing at 4000 finds a newer generation and does
// nothing; the badge goes at 7000.
void CLICommands::markAI() {
  setAIActive(true);
  uint64_t generation = ++badgeGeneration_;
  QPointer<CLICommands> self(this);
  timer_.after(kBadgeLinger, this, [self, generation] {
    if (self && self->badgeGeneration_ == generation) self->setAIActive(false);
  });
}

// The queue is left alone: waiting commands still reach allowsCLI in their turn, which reads the
// setting anew.
void CLICommands::disableCLI() {
  facts_.switchCLIOff();
  hideBadge();
}

void CLICommands::hideBadge() {
  // A linger timer still running from markAI no longer matches and does nothing.
  ++badgeGeneration_;
  setAIActive(false);
}

void CLICommands::setAIActive(bool active) {
  if (aiActive_ == active) return;
  // Set before the signal, so that a slot reading aiActive() sees the new value.
  aiActive_ = active;
  emit aiActiveChanged(active);
}
