#pragma once
// What fills the windows of the scenes. The shell owns the windows; their content comes from these
// factories, so that the panels can grow without the shell changing.

#include <QUuid>

class QWidget;
class Scenes;

// The main window's content (sharing, connecting, the account views).
QWidget* makeMainContent(Scenes& scenes, QWidget* parent);
// The settings window's content.
QWidget* makeSettingsContent(Scenes& scenes, QWidget* parent);
