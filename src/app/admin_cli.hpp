#pragma once

namespace tavrin::app {

// `tavrin-server staff ...`: account administration for the operator on the
// server machine. Gives the process exit status.
int run_admin_cli(int argc, char** argv);

}  // namespace tavrin::app
