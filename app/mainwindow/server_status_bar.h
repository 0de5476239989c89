#pragma once
// The card at the foot of the sidebar: which relay the application uses, whether it answers its
// health probe, and the button that opens the settings window. It probes at once when shown or when
// the address changes, then again 30 s after each probe has ended, each probe limited to 6 s.

#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "kit/kit.h"

class SettingsButton : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  Q_INVOKABLE void activate() { emit clicked(); }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool keyboardFocus_ = false;
};

class ServerStatusBar : public GlassCard {
  Q_OBJECT
 public:
  enum class ServerState { checking, online, offline, unset };

  // Probe timing; tests shorten it.
  struct Timing {
    std::chrono::milliseconds period{30000};
    std::chrono::milliseconds limit{6000};
  };
  static void setTiming(Timing timing);
  static Timing timing();

  explicit ServerStatusBar(QString relay, QWidget* parent = nullptr);
  ~ServerStatusBar() override;

  // The normalised relay address; a change restarts the probe loop and keeps the shown state.
  void setRelay(const QString& relay);
  const QString& relay() const { return relay_; }
  ServerState state() const { return state_; }
  QString host() const;
  QString stateText() const;
  // Probes sent since the card was made.
  int probes() const { return probes_; }
  bool probing() const { return reply_ != nullptr; }
  SettingsButton* settingsButton() const { return settings_; }

  static QString hostOf(const QString& relay);

 signals:
  void stateChanged(ServerStatusBar::ServerState state);
  void probeFinished();
  void openSettings();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void startLoop();
  void stopLoop(bool markCancelledOffline);
  void check();
  void finish(ServerState state);
  void setState(ServerState state);
  void refreshTexts();

  QString relay_;
  ServerState state_ = ServerState::checking;
  QLabel* hostLabel_;
  QLabel* stateLabel_;
  QWidget* dot_;
  SettingsButton* settings_;
  QTimer sleep_;
  QPointer<QNetworkAccessManager> session_;
  QPointer<QNetworkReply> reply_;
  bool running_ = false;
  int probes_ = 0;
};
