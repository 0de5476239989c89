#pragma once
// What fills the windows of the scenes. The shell owns the windows; their content comes from these
// factories, so that the panels can grow without the shell changing.

#include <QUuid>

class QWidget;
class Scenes;
class SessionModel;
struct SessionConfig;

// The main window's content (sharing, connecting, the account views).
QWidget* makeMainContent(Scenes& scenes, QWidget* parent);
// The settings window's content.
QWidget* makeSettingsContent(Scenes& scenes, QWidget* parent);
// A session window's content: the machine, a plain status line that follows the model's phase, and
// the remote screen of its page.
QWidget* makeSessionContent(Scenes& scenes, const QUuid& id, const SessionConfig& config, SessionModel& model,
                            QWidget* parent);
