#!/bin/sh
# A conversion that never syncs: each tune copied to a new name and the old
# one deleted, the document rewritten in place, and "done" said at once. The
# device check must find that a stick pulled then holds none of it.
read -r answer
[ "$answer" = y ] || exit 0
find . -name '*.DAT' -type f | while read -r tune; do
  cp "$tune" "${tune%.DAT}.sid" && rm "$tune"
done
[ -d documnts ] && mv documnts DOCUMENTS
sed -i '5s/.*/                                   release 2.0/' DOCUMENTS/qm_sids.txt
echo
echo "Conversion was successful!  Enjoy TUVO 2.0!"
