#pragma once
// Stand-ins for the account views (sign-in, machine list, team) until they are built: each takes
// the shared stores from the environment and shows where it will stand. Replace each class whole.

#include <QWidget>

#include "mainwindow/environment.h"

class LoginPanel : public QWidget {
 public:
  explicit LoginPanel(const MainEnvironment& env, QWidget* parent = nullptr);
};

class MachinesPanel : public QWidget {
 public:
  explicit MachinesPanel(const MainEnvironment& env, QWidget* parent = nullptr);
};

class TeamPanel : public QWidget {
 public:
  explicit TeamPanel(const MainEnvironment& env, QWidget* parent = nullptr);
};
