#pragma once

// What the uninstall program stand-in tells the tests: one line per run that takes the stop
// request, appended to a file under the system root, with tab-separated "key=value" fields.

namespace sgtest {

constexpr char kHostRootVariable[] = "OSTRUM_HOST_ROOT";
constexpr char kUninstallReportFile[] = "/uninstall-driver.report";
constexpr char kStopDriverRequest[] = "--stopdriver";

constexpr char kReportFieldSeparator = '\t';
constexpr char kReportValueMark = '=';
constexpr char kReportListSeparator = ',';

// The program's process id.
constexpr char kReportPid[] = "pid";
// Its argument list, joined by single spaces.
constexpr char kReportArguments[] = "argv";
// Signals blocked in its mask, and signals whose disposition is not the default.
constexpr char kReportBlocked[] = "blocked";
constexpr char kReportChanged[] = "changed";
// Descriptors open at its start beyond standard input, output and error.
constexpr char kReportDescriptors[] = "fds";
// "unloaded", "ignored", or "failed:" and the errno of the step that failed.
constexpr char kReportOutcome[] = "outcome";

constexpr char kOutcomeUnloaded[] = "unloaded";
constexpr char kOutcomeIgnored[] = "ignored";
constexpr char kOutcomeFailed[] = "failed:";

}  // namespace sgtest
