# Where the driver package's files go below a root folder ("/" for this machine): the PPDs in
# DRIVER_PATH, a mirror of them below CUPS's model folder (so that lpadmin -m with the full
# DRIVER_PATH name finds them on Linux CUPS), and the filter in CUPS's filter folder.
# CUPS_DATADIR and CUPS_SERVERBIN, which cupsd honours too, name CUPS's folders directly, and
# count only when they lie strictly below the root; otherwise CUPS's folders are cups-config's
# (or the build machine's) below the root.
# Sets VEL_PPD_DIR, VEL_MODEL_DIR and VEL_FILTER_DIR; when a folder from the environment lies
# outside the root, sets VEL_LOCATION_ERROR and fails.
vel_driver_locations() {
  local root=${1%/} datadir serverbin
  vel_cups_folder datadir CUPS_DATADIR "${CUPS_DATADIR:-}" --datadir "$VEL_BUILD_CUPS_DATADIR" "$root" || return 1
  vel_cups_folder serverbin CUPS_SERVERBIN "${CUPS_SERVERBIN:-}" --serverbin "$VEL_BUILD_CUPS_SERVERBIN" "$root" ||
    return 1
  VEL_PPD_DIR=$root$VEL_DRIVER_PATH
  VEL_MODEL_DIR=${datadir%/}/model$VEL_DRIVER_PATH
  VEL_FILTER_DIR=${serverbin%/}/filter
}

# vel_cups_folder VAR NAME VALUE CUPS-CONFIG-OPTION BUILD-FOLDER ROOT: sets VAR to one of CUPS's
# folders: VALUE (of the environment variable NAME) when set, else cups-config's folder below ROOT.
vel_cups_folder() {
  local folder
  if [ -n "$3" ]; then
    folder=$(realpath -m -- "$3")
    if ! vel_below_root "$folder" "$6"; then
      VEL_LOCATION_ERROR="$2 ($3) lies outside ${6:-/}"
      return 1
    fi
  else
    folder=$(cups-config "$4" 2>/dev/null) || folder=
    folder=$6${folder:-$5}
  fi
  printf -v "$1" '%s' "$folder"
}

# vel_below_root PATH ROOT: true when PATH, with every link and dot resolved, lies strictly
# below ROOT (a resolved path; "" or "/" for the machine's root).
vel_below_root() {
  # The root without its trailing slash, taken apart first: bash matches "${2%/}" written into
  # the pattern itself wrongly when ROOT is "/".
  local resolved top=${2%/}
  resolved=$(realpath -m -- "$1") || return 1
  case $resolved/ in
    "$top"/?*) return 0 ;;
  esac
  return 1
}

# vel_plain_below_root PATH ROOT: true when PATH lies strictly below ROOT with no linked folder,
# "." or ".." on the way, so that using it follows no link.
vel_plain_below_root() {
  [ "$(realpath -m -- "$1")" = "${1%/}" ] && vel_below_root "$1" "$2"
}
