/*
 * Fills three account pages with the same centred column: an orb, a title and a muted line of
 * text. Each constructor sets its object name and hands its symbol and texts to fill(), which
 * builds the layout and gives the panel the dark palette. Only the team page goes further and asks
 * the account store to refresh the team.
 */
#include "mainwindow/account_panels.h"

#include <QLabel>
#include <QVBoxLayout>

#include "foundation/account_store.h"
#include "foundation/text.h"
#include "mainwindow/kit.h"
#include "mainwindow/theme.h"

namespace {
// An orb, a title and one muted line on the window's backdrop.
void fill(QWidget* panel, const QString& symbol, const QString& title, const QString& line) {
  // Labels made below inherit this palette, so the heading comes out white without a colour of its
  // own.
  panel->setPalette(Theme::darkPalette());
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(36, 12, 36, 12);
  column->setSpacing(0);
  column->addStretch(1);
  column->addWidget(new Orb({Theme::violet(), Theme::pink(), Theme::cyan()}, symbol, 104, true, panel), 0,
                    Qt::AlignHCenter);
  column->addSpacing(16);
  auto* heading = new QLabel(title, panel);
  heading->setFont(Type::font(26, QFont::Bold, -0.5));
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  column->addSpacing(6);
  auto* note = new QLabel(line, panel);
  note->setFont(Type::font(13.5));
  note->setAlignment(Qt::AlignHCenter);
  note->setWordWrap(true);
  QPalette palette = note->palette();
  palette.setColor(QPalette::WindowText, Theme::muted());
  note->setPalette(palette);
  column->addWidget(note);
  column->addStretch(1);
}
}  // namespace

LoginPanel::LoginPanel(const MainEnvironment&, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("LoginPanel"));
  fill(this, QStringLiteral("person.crop.circle.fill"), L("Entrar"), L("Entre com a sua conta da empresa."));
}

MachinesPanel::MachinesPanel(const MainEnvironment&, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MachinesPanel"));
  fill(this, QStringLiteral("square.grid.2x2"), L("Máquinas"), L("Lista da empresa"));
}

TeamPanel::TeamPanel(const MainEnvironment& env, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TeamPanel"));
  fill(this, QStringLiteral("person.3"), L("Equipe"), L("Convidar e bloquear"));
  // The store may be missing from the environment; the page then shows its texts alone.
  if (env.account != nullptr) env.account->refreshTeam(this);
}
