# Where the driver package's files go below a root folder ("/" for this machine): the PPDs in
# DRIVER_PATH, a mirror of them below CUPS's model folder (so that lpadmin -m with the full
# DRIVER_PATH name finds them on Linux CUPS), and the filter in CUPS's filter folder.
# CUPS_DATADIR and CUPS_SERVERBIN, which cupsd honours too, name CUPS's folders directly;
# otherwise they are cups-config's (or the build machine's) folders below the root.
# Sets VEL_PPD_DIR, VEL_MODEL_DIR and VEL_FILTER_DIR.
vel_driver_locations() {
  local prefix=${1%/} datadir=${CUPS_DATADIR:-} serverbin=${CUPS_SERVERBIN:-}
  if [ -z "$datadir" ]; then
    datadir=$(cups-config --datadir 2>/dev/null) || datadir=
    datadir=$prefix${datadir:-$VEL_BUILD_CUPS_DATADIR}
  fi
  if [ -z "$serverbin" ]; then
    serverbin=$(cups-config --serverbin 2>/dev/null) || serverbin=
    serverbin=$prefix${serverbin:-$VEL_BUILD_CUPS_SERVERBIN}
  fi
  VEL_PPD_DIR=$prefix$VEL_DRIVER_PATH
  VEL_MODEL_DIR=${datadir%/}/model$VEL_DRIVER_PATH
  VEL_FILTER_DIR=${serverbin%/}/filter
}
