#pragma once
// The sharing state that the application shows for this computer.

#include <QString>

struct Phase {
  enum class Kind { failed, off, starting, waiting, request, inSession };

  Kind kind = Kind::off;
  QString text;  // what went wrong; failed only

  static Phase failed(QString text) { return {Kind::failed, std::move(text)}; }
  static Phase off() { return {Kind::off, {}}; }
  static Phase starting() { return {Kind::starting, {}}; }
  static Phase waiting() { return {Kind::waiting, {}}; }
  static Phase request() { return {Kind::request, {}}; }
  static Phase inSession() { return {Kind::inSession, {}}; }

  bool is(Kind k) const { return kind == k; }
  // Sharing is wanted: the agent is connecting, registered, asking or serving.
  bool isOn() const { return kind != Kind::off && kind != Kind::failed; }
  bool operator==(const Phase& other) const {
    return kind == other.kind && (kind != Kind::failed || text == other.text);
  }
};

// For logs and test output.
QString describe(const Phase& phase);
