# Sourced by the scripts that run programs under Wine (needs WINEPREFIX).

# winpath PATH: the Windows name of a Linux path: C: for the prefix's drive_c,
# Z: for everything else.
winpath() {
  local path drive_c
  path=$(realpath -m "$1")
  drive_c=$(realpath "$WINEPREFIX/drive_c")
  if [[ $path == "$drive_c"/* ]]; then
    path=C:${path#"$drive_c"}
  else
    path=Z:$path
  fi
  printf '%s\n' "${path//\//\\}"
}
