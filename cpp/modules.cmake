# Every extension module of the package, by its dotted name below `kestrix`, grouped by subsystem.
# Sources live at cpp/<path>.cpp or cpp/<path>/*.cpp; a module whose sources do not exist yet is
# skipped with a note. Within a group a module comes after the modules it imports at load.

# Kit and diagnostics: the error tree and its texts, the console, the failure wrapper, the logger.
kestrix_add_module(_internal.error_model)
kestrix_add_module(_internal.console)
kestrix_add_module(_internal.error_relay)
kestrix_add_module(_internal.vorel_logger)

# Codec and transport: the wire format, and the connections to the coordination server.
kestrix_add_module(_internal.codec LIBS ${LZ4_LIBRARY})
kestrix_add_module(_internal.control_link)
kestrix_add_module(_internal.relay_link)
kestrix_add_module(_internal.transport)

# Node and start-up: a process's one node, its teardown and the package's start.
kestrix_add_module(_internal.node_core)
kestrix_add_module(_internal.teardown)
kestrix_add_module(_internal.bootstrap)

# Simulator side: the sessions, env runners and hosted environments that serve requests.
kestrix_add_module(_internal.environment.simulator_session)
kestrix_add_module(_internal.environment.runner_link)
kestrix_add_module(_internal.environment.env_host)
kestrix_add_module(_internal.environment.env_group)

# Trainer side: the session, the framework patches, the gateway threads and the process workers.
kestrix_add_module(_internal.learner.trainer_session)
kestrix_add_module(_internal.learner.worker_relay)
kestrix_add_module(_internal.learner.gym_patch)
kestrix_add_module(_internal.learner.sb3_patch)
kestrix_add_module(_internal.learner.rllib_patch)
kestrix_add_module(_internal.learner.thread.gateway_loop)
kestrix_add_module(_internal.learner.thread.gateway_env)
kestrix_add_module(_internal.learner.thread.thread_pool)
kestrix_add_module(_internal.learner.proc.proc_worker)
kestrix_add_module(_internal.learner.proc.gym_worker)
kestrix_add_module(_internal.learner.proc.ray_worker)
