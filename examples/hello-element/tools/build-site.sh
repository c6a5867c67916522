#!/bin/sh
# Produces the element's artifacts in the tools directory.
set -eu
rm -rf site
mkdir -p site/assets
printf '<h1>hello</h1>\n' > site/index.html
printf 'body { font-family: sans-serif; }\n' > site/assets/style.css
(cd site && find . -type f | sort | xargs sha256sum) > hello.sha256
