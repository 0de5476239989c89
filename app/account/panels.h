#pragma once
// The account views the main window shows: sign-in, the machines and the team.

#include "account/login_panel.h"
#include "account/machines_panel.h"
#include "account/team_panel.h"
