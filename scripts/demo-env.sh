# The environment of the demo installation under ./run/demo/ (sourced by
# run-demo.sh and run-tray.sh; $run must be set).
export NXR_REGISTRY_FILE="$run/registry.ini"
export NXR_PROGRAM_DIR="$run/program"
export NXR_COMMON_DATA_DIR="$run/common"
export NXR_SYSTEMD_DIR="$run/systemd"
# The unit folder is the demo's own: members of the caller's group may control it.
NXR_SERVICE_GROUP=$(id -gn)
export NXR_SERVICE_GROUP
