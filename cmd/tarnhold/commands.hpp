// The gateway's operator subcommands; each returns the exit status.
#pragma once

namespace tarnhold {

// "tarnhold VERSION (schema N)" on standard output.
int PrintVersion();

// Applies the built-in schema to TARNHOLD_POSTGRES_DSN; one line saying what
// it did on standard output, or the fatal line and status 1.
int Migrate();

// Loads the configuration as start-up does, validates the WebAuthn settings,
// connects to PostgreSQL (and checks its schema version) and Redis within 5
// seconds. Prints "configuration ok" (status 0) or every problem, one per
// line on standard error (status 1). Never listens.
int CheckConfig();

}  // namespace tarnhold
