# The environment of the demo installation under ./run/demo/ (sourced by
# run-demo.sh and run-tray.sh; $run must be set).
export NXR_REGISTRY_FILE="$run/registry.ini"
export NXR_PROGRAM_DIR="$run/program"
export NXR_COMMON_DATA_DIR="$run/common"
export NXR_SYSTEMD_DIR="$run/systemd"
# What the agent accepted of the signed demo site (updtrust.dat): the
# service's in run/demo/state, a tray's (with its partial downloads) in
# run/demo/cache; both made afresh with the site by run-demo.sh.
export NXR_AGENT_STATE_DIR="$run/state"
export XDG_CACHE_HOME="$run/cache"
# The unit folder is the demo's own: members of the caller's group may control it.
NXR_SERVICE_GROUP=$(id -gn)
export NXR_SERVICE_GROUP
