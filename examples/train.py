"""A Stable-Baselines3 training script whose environments run on a simulator.

Only the import and the init_kestrix check are kestrix's; the rest is plain Stable-Baselines3.
Needs KESTRIX_API_KEY (and KESTRIX_SERVER_URL for a server of your own).
"""

import os

import kestrix

if not os.environ.get("KESTRIX_API_KEY"):
    raise SystemExit(
        "set the account's API key in the environment variable KESTRIX_API_KEY "
        "(and KESTRIX_SERVER_URL for a server of your own)"
    )
# False: kestrix could not join (server down, wrong key, ...) and environments would be made on this
# machine; this script is about remote environments, so it stops.
if not kestrix.init_kestrix(os.environ["KESTRIX_API_KEY"], "join_trainer"):
    raise SystemExit("kestrix did not start: see the lines above")

import torch  # noqa: E402
from stable_baselines3 import PPO  # noqa: E402
from stable_baselines3.common.env_util import make_vec_env  # noqa: E402
from stable_baselines3.common.evaluation import evaluate_policy  # noqa: E402

STEPS = int(os.environ.get("TRAIN_STEPS", "20000"))

# One torch thread, as bench/sb3_ppo.py runs its trainers: PPO's small MLP gains nothing from more, and
# on a busy or small machine torch's own pool of one thread per core spins against the simulator, the
# server and everything else running, so each policy update takes minutes instead of a second or two.
torch.set_num_threads(1)

env = make_vec_env("CartPole-v1", n_envs=4, seed=0)
model = PPO("MlpPolicy", env, seed=0, verbose=0)
before, _ = evaluate_policy(model, env, n_eval_episodes=20, deterministic=False)
model.learn(total_timesteps=STEPS)
after, _ = evaluate_policy(model, env, n_eval_episodes=20, deterministic=False)
env.close()

print(f"mean episode reward over 20 episodes: untrained policy {before:.1f}, after {STEPS} steps {after:.1f}")
