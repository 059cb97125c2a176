"""A simulator process: serves gymnasium environments to trainers until it is stopped (Ctrl-C).

Needs KESTRIX_API_KEY (and KESTRIX_SERVER_URL for a server of your own).
"""

import os

import kestrix

# node_option: how many env runners (relay connections, one per trainer worker) this simulator offers.
# Returns once the simulator has stopped: True after a clean stop, False when it could not start or failed.
if not kestrix.init_kestrix(
    os.environ["KESTRIX_API_KEY"], "join_simulator", node_option=int(os.environ.get("RUNNERS", "4"))
):
    raise SystemExit("the simulator did not start or did not end cleanly: see the lines above")
