// roles.hpp: the roles a connection to the coordination server declares in its role header: a node's
// (init_kestrix's `role`, also its promotion kind) and a relay connection's. The node, the control
// connection, the start-up, the trainer and simulator sessions and the relays compare and send these texts;
// localserver/constants.py spells the same ones and tests/transport/test_wire_texts.py holds the two together.
#pragma once

namespace kx::wire {

// The trainer node's role; the one role whose accept carries grants.
inline constexpr const char* TRAINER_ROLE = "join_trainer";
inline constexpr const char* SIMULATOR_ROLE = "join_simulator";
// A role the start-up accepts that only reports itself through the node (a process that watches a
// run): it never reaches the server as a role.
inline constexpr const char* OBSERVER_ROLE = "join_observer";
// Relay connections: an env runner's (simulator side) and an env worker's (trainer side).
inline constexpr const char* RUNNER_RELAY_ROLE = "runner_relay";
inline constexpr const char* WORKER_RELAY_ROLE = "worker_relay";

// The trainer role's grants. Its accept's: how many workers and env runners the trainer may hold
// (kept in the connection's role_keys under the same names).
inline constexpr const char* GRANT_MAX_WORKERS = "max_workers";
inline constexpr const char* GRANT_MAX_ENV_RUNNERS = "max_env_runners";
// Its promotion's (join_trainer's answer): the trainer's id and its limits.
inline constexpr const char* GRANT_TRAINER_ID = "trainer_id";
inline constexpr const char* GRANT_WORKER_LIMIT = "worker_limit";
inline constexpr const char* GRANT_ENV_RUNNER_LIMIT = "env_runner_limit";
// The simulator promotion's (join_simulator's answer): the simulator's id and how many env runners it serves.
inline constexpr const char* GRANT_SIMULATOR_ID = "simulator_id";
inline constexpr const char* GRANT_RUNNER_LIMIT = "runner_limit";
// A runner relay's promotion's (open_runner's answer): the env runner's id and its link's.
inline constexpr const char* GRANT_RUNNER_ID = "runner_id";
inline constexpr const char* GRANT_LINK_ID = "link_id";

// A trainer's running totals of what its live sessions hold, node variables pushed to the server with
// each session: the trainer session adds to them, and the server sets them when a session ends. A
// node that joins again as a new trainer (its server was restarted) holds no session any more.
inline constexpr const char* VAR_WORKER_TOTAL = "worker_total";
inline constexpr const char* VAR_ENV_RUNNER_TOTAL = "env_runner_total";

}  // namespace kx::wire
