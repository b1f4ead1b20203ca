#pragma once
// The subcommands of the tool. Each one takes the arguments after its name, prints its help for
// --help, and returns the process's exit status; bad input throws UsageError (status 2), a
// failure at run time ToolError (status 1).

#include "tools/layered-transport/CommandLine.hpp"

#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"

#include <string>
#include <vector>

namespace tool {

/// Verbosity given before the subcommand (layered-transport -v ping ...), added to the
/// subcommand's own --verbose count.
extern unsigned leadingVerbosity;

int runServe(const std::vector<std::string>& arguments);
int runPing(const std::vector<std::string>& arguments);
int runSend(const std::vector<std::string>& arguments);
int runLaunch(const std::vector<std::string>& arguments);
int runDemo(const std::vector<std::string>& arguments);
/// The launched-server side: `options` are the arguments before "-layeredTransport", `media` and
/// `handle` the two that follow it.
int runChildServer(const std::vector<std::string>& options, const std::string& media, const std::string& handle);

/// The option tables of the subcommands (their help pages come from the same tables).
CommandLine serveCommandLine();
CommandLine pingCommandLine();
CommandLine sendCommandLine();
CommandLine launchCommandLine();
CommandLine demoCommandLine();
CommandLine childCommandLine();

/// The example protocol's features minus the ones named by --refuse (UsageError for a name the
/// protocol does not have).
std::vector<foundation::msg_svc::transport::layers::session::FeatureRequest> supportedFeatures(
    const std::vector<std::string>& refused);

/// Prints the help page of a subcommand; answers exitOk.
int printHelp(const CommandLine& commandLine);

/// The help page of a subcommand; empty for an unknown name.
std::string helpOf(const std::string& command);

/// The path of this program, for launching itself as a child server.
std::string selfPath();

}  // namespace tool
