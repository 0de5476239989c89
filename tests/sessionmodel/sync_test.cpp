// The clipboard sync in both directions and the chat.

#include <QSignalSpy>

#include "tests/sessionmodel/fixture.h"

namespace {

using namespace std::chrono_literals;

// The helpers that set up a state are public because the table's arrange functions are plain
// lambdas that get a SyncTest from outside.
class SyncTest : public SessionFixture {
 public:
  // Live, with clipboard sharing.
  void goLive() {
    page->post(QStringLiteral("joined"));
    page->post(QStringLiteral("firstFrame"));
    page->post(QStringLiteral("caps"), fields({{"clipboard", true}}));
  }
  // Plays a copy made by the local user. Text that the model itself puts on the clipboard is found
  // in the fake's written list instead.
  void copy(const QString& text) { fakes.clipboard->copy(text); }
  void post(const QString& type, const QVariantMap& body) { page->post(type, body); }
  void setActive(bool active) { fakes.active = active; }

 protected:
  // Gives the texts handed to the page in the order they were sent, so a test can check order and
  // repeats as well as presence.
  QStringList sentClipboards() const {
    QStringList texts;
    for (const auto& call : page->named(QStringLiteral("setClipboard")))
      texts.append(call.args.at(0).toString());
    return texts;
  }
  // Half a second of fake time, enough for the model's repeating clipboard check to look again.
  void tick() { fakes.timers->advance(500ms); }
};

// One row of the table: arrange brings the session into a state after start, and sent says whether
// the next look at the clipboard must hand the text to the page.
struct ClipboardCase {
  const char* label;
  std::function<void(SyncTest&)> arrange;
  bool sent;
};

class ClipboardTable : public SyncTest, public ::testing::WithParamInterface<ClipboardCase> {};

TEST_P(ClipboardTable, LocalChangeIsSentOnlyWhenEveryConditionHolds) {
  // The conditions are judged when the timer ticks, not when the text is copied. That is why a row
  // may copy first and make the window inactive afterwards, and still expect nothing to be sent.
  start();
  GetParam().arrange(*this);
  tick();
  // Comparing with exactly 1 or 0 also catches a text that is sent twice.
  EXPECT_EQ(page->count(QStringLiteral("setClipboard")), GetParam().sent ? 1 : 0) << GetParam().label;
}

// Each row after the first breaks one condition, except the pair around the length limit: 262144
// units still go out and 262145 do not. A QString counts UTF-16 units, so the limit is not one of
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Clipboard, ClipboardTable,
    ::testing::Values(ClipboardCase{"all hold",
                                    [](SyncTest& t) {
                                      t.goLive();
                                      t.copy("olá");
                                    },
                                    true},
                      ClipboardCase{"no clipboard sharing",
                                    [](SyncTest& t) {
                                      t.goLive();
                                      t.post(QStringLiteral("caps"), fields({{"clipboard", false}}));
                                      t.copy("olá");
                                    },
                                    false},
                      ClipboardCase{"not live",
                                    [](SyncTest& t) {
                                      // Sharing is on here, but joined and firstFrame were never
                                      // posted, so the session is not live.
                                      t.post(QStringLiteral("caps"), fields({{"clipboard", true}}));
                                      t.copy("olá");
                                    },
                                    false},
                      ClipboardCase{"window not active",
                                    [](SyncTest& t) {
                                      t.goLive();
                                      t.copy("olá");
                                      t.setActive(false);
                                    },
                                    false},
                      ClipboardCase{"empty text",
                                    [](SyncTest& t) {
                                      t.goLive();
                                      t.copy("");
                                    },
                                    false},
                      ClipboardCase{"text just received from the remote side",
                                    [](SyncTest& t) {
                                      t.goLive();
                                      // The remote text arrives first and the same text is then
                                      // copied locally. Sending it would return to the remote side
                                      // what it has just sent.
                                      t.post(QStringLiteral("clipboard"), fields({{"text", "remoto"}}));
                                      t.copy("remoto");
                                    },
                                    false},
                      ClipboardCase{"longest text",
                                    [](SyncTest& t) {
                                      t.goLive();
                                      t.copy(QString(262144, u'a'));
                                    },
                                    true},
                      ClipboardCase{"one unit too long",
                                    [](SyncTest& t) {
                                      t.goLive();
                                      t.copy(QString(262145, u'a'));
                                    },
                                    false}));

TEST_F(SyncTest, EachLocalChangeIsLookedAtOnce) {
  start();
  goLive();
  fakes.clipboard->copy(QStringLiteral("um"));
  tick();
  // Nothing was copied since the last tick, so this one must not send "um" again.
  tick();
  // A change seen while the window is inactive is not used up: "dois" stays unsent on the first
  // tick and goes out on the next one, once the window is active.
  fakes.active = false;
  fakes.clipboard->copy(QStringLiteral("dois"));
  tick();
  fakes.active = true;
  tick();
  // This text was sent before, but copying it again after "dois" is a new change, so it is sent a
  // second time.
  fakes.clipboard->copy(QStringLiteral("um"));
  tick();
  EXPECT_EQ(sentClipboards(), (QStringList{"um", "dois", "um"}));
}

TEST_F(SyncTest, IncomingTextIsAppliedOnlyToTheActiveWindowAndNotSentBack) {
  start();
  goLive();
  page->post(QStringLiteral("clipboard"), fields({{"text", "do outro lado"}}));
  EXPECT_EQ(fakes.clipboard->written, QStringList{"do outro lado"});
  // Writing the remote text changed the local clipboard too. The tick gives the model the chance
  // to mistake that for a copy by the user.
  tick();
  EXPECT_TRUE(sentClipboards().isEmpty());

  // From here on none of the three messages may write: the window is inactive, and the last two
  // also carry an empty text and a number. The list therefore still holds just the first text.
  fakes.active = false;
  page->post(QStringLiteral("clipboard"), fields({{"text", "em segundo plano"}}));
  page->post(QStringLiteral("clipboard"), fields({{"text", ""}}));
  page->post(QStringLiteral("clipboard"), fields({{"text", 12}}));
  EXPECT_EQ(fakes.clipboard->written, QStringList{"do outro lado"});
}

TEST_F(SyncTest, ClipboardOffLaterStopsSendingButTheTimerTicksOnUntilTheEnd) {
  start();
  goLive();
  page->post(QStringLiteral("caps"), fields({{"clipboard", false}}));
  // Switching sharing off leaves the repeating timer in place; what stops is the sending, as the
  // tick below shows.
  EXPECT_EQ(fakes.timers->repeating(), 1);
  fakes.clipboard->copy(QStringLiteral("x"));
  tick();
  EXPECT_TRUE(sentClipboards().isEmpty());
  // The switch governs only the outgoing direction. Remote text is still written to the clipboard
  // while sharing is off.
  page->post(QStringLiteral("clipboard"), fields({{"text", "ainda chega"}}));
  EXPECT_EQ(fakes.clipboard->written, QStringList{"ainda chega"});
  page->post(QStringLiteral("caps"), fields({{"clipboard", true}}));
  EXPECT_EQ(fakes.timers->repeating(), 1) << "a restart replaces the timer";
  // Stopping the session is what finally removes the timer, so the count of repeating timers drops
  // from 1 to 0.
  model->stop();
  EXPECT_EQ(fakes.timers->repeating(), 0);
}

TEST_F(SyncTest, SendChatTrimsAndSkipsBlankText) {
  start();
  QSignalSpy linesChanged(model.get(), &SessionModel::chatLinesChanged);
  // Trimming leaves nothing of this text, so it must produce no page call, no line and no signal.
  // The counts of one below belong to the second message alone.
  model->sendChat(QStringLiteral("  \n  "));
  // Line breaks at the ends are trimmed like spaces, while the space inside "bom dia" stays.
  model->sendChat(QStringLiteral("\n  bom dia \n"));
  ASSERT_EQ(page->named(QStringLiteral("chat")).size(), 1u);
  EXPECT_EQ(page->named(QStringLiteral("chat"))[0].args, QVariantList{"bom dia"});
  ASSERT_EQ(model->chatLines().size(), 1);
  EXPECT_TRUE(model->chatLines()[0].mine);
  EXPECT_EQ(model->chatLines()[0].text, "bom dia");
  EXPECT_EQ(linesChanged.count(), 1);
  // A line the user wrote needs no attention request.
  EXPECT_EQ(fakes.attention, 0);
}

TEST_F(SyncTest, IncomingChatOpensThePopoverAndAsksForAttentionOnlyWhenClosed) {
  start();
  page->post(QStringLiteral("chat"), fields({{"text", "  oi  "}}));
  // The first message opens the popover by itself, so its line counts as read at once, yet
  // attention is still asked for because the popover was closed when it came.
  EXPECT_TRUE(model->showChat());
  EXPECT_FALSE(model->unreadChat());
  EXPECT_EQ(fakes.attention, 1);
  // The popover is open by now, so neither message raises the attention count. Exactly one of the
  // two becomes a line, which gives the size of 2 checked below.
  page->post(QStringLiteral("chat"), fields({{"text", ""}}));
  page->post(QStringLiteral("chat"), fields({{"text", 5}}));
  EXPECT_EQ(fakes.attention, 1);
  ASSERT_EQ(model->chatLines().size(), 2);
  EXPECT_EQ(model->chatLines()[0].text, "  oi  ") << "incoming text is not trimmed";
  EXPECT_FALSE(model->chatLines()[0].mine);
  EXPECT_NE(model->chatLines()[0].id, model->chatLines()[1].id);
  // Closing the popover arms the request again: the next message takes the count from 1 to 2.
  model->setShowChat(false);
  page->post(QStringLiteral("chat"), fields({{"text", "de novo"}}));
  EXPECT_EQ(fakes.attention, 2);
}

TEST_F(SyncTest, ChatKeepsTheNewestLinesEachBounded) {
  start();
  page->post(QStringLiteral("chat"), fields({{"text", QString(2500, u'x')}}));
  // A line that is too long is cut to the limit rather than refused.
  EXPECT_EQ(model->chatLines()[0].text.size(), SessionModel::kMaxChatChars);
  // Received and sent lines share one list. With the long line this makes 205, and the oldest
  // five, namely the long one and "1" to "4", are dropped, leaving "5" to "204".
  for (int i = 1; i <= 204; ++i)
    model->sendChat(QString::number(i));
  ASSERT_EQ(model->chatLines().size(), SessionModel::kMaxChatLines);
  EXPECT_EQ(model->chatLines().first().text, "5");
  EXPECT_EQ(model->chatLines().last().text, "204");
}

}  // namespace
