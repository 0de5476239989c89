#pragma once
// The application's launch and quit steps, in their order.

class AgentController;
class CLIBridge;
class QGuiApplication;

namespace lifecycle {

// Names, icon identity and window behaviour of the application; before anything reads a setting.
void configure(QGuiApplication& app);
// Before the first window is shown: window restoration off, the default relay, the privacy wipe.
void willFinishLaunching();
// After launch: the command-line bridge, then the updater.
void didFinishLaunching(CLIBridge& bridge);
// At quit: the agent's shutdown, the bridge's stop, the privacy wipe.
void willTerminate(AgentController& agent, CLIBridge& bridge);

}  // namespace lifecycle
