# The dispatcher and the store live in the daemon's tree.
target_link_libraries(${target} PRIVATE tovi_tunneld_lib)
