#pragma once
// Private to the X11 layer: every X header it uses, in one place. Xlib defines `Status` as a
// macro, which would clash with vn::Status, so it is taken back once all X headers are in.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#undef Status
