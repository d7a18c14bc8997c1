#pragma once

namespace zelbuildd {

// What the zel-buildd process exits with.
enum ExitCode
{
    ExitSuccess = 0,
    // A failure while running: the port, the work folder, the sandbox.
    ExitRuntimeError = 1,
    // A wrong command line or an unusable users, targets or certificate file.
    ExitUsageError = 2,
};

} // namespace zelbuildd
