# The viewer's window title, as the program sets it (src/render.h), for scripts that find the window
# by its name. Source this file; then "$PLORAT_WINDOW_TITLE". $here is the source tree.
PLORAT_WINDOW_TITLE="$(sed -n 's/^inline constexpr char PLORAT_WINDOW_TITLE\[\] = "\(.*\)";$/\1/p' "$here/src/render.h")"
[ -n "$PLORAT_WINDOW_TITLE" ] || { echo "no PLORAT_WINDOW_TITLE in $here/src/render.h" >&2; exit 1; }
