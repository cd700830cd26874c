# The app and the plug-ins: one JUCE plug-in target, three formats.
set(KST_LV2_URI "https://kestrow.audio/plugins/kestrow")

juce_add_plugin(Kestrow
  PRODUCT_NAME "Kestrow"
  COMPANY_NAME "Zelvano"
  BUNDLE_ID "audio.kestrow.rack"
  PLUGIN_MANUFACTURER_CODE Zlvn
  PLUGIN_CODE Kstw
  FORMATS Standalone LV2 VST3
  LV2URI "${KST_LV2_URI}"
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT FALSE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS TRUE
  COPY_PLUGIN_AFTER_BUILD FALSE)

# Debian's JUCE reads the LV2 URI from this definition only.
target_compile_definitions(Kestrow PUBLIC
  ${KST_JUCE_DEFINITIONS}
  JucePlugin_LV2URI="${KST_LV2_URI}")

target_link_libraries(Kestrow
  PRIVATE kst_app ${KST_JUCE_MODULES}
  PUBLIC juce::juce_recommended_config_flags juce::juce_recommended_warning_flags)

# Our libraries call JUCE modules that only the plug-in's shared code compiles (juce_dsp, for one): each
# plug-in format links that shared code once more after them.
target_link_libraries(zv_juce_headers INTERFACE $<$<BOOL:$<TARGET_PROPERTY:KST_PLUGIN_FORMAT>>:Kestrow>)
foreach(format Standalone VST3 LV2)
  if(TARGET Kestrow_${format})
    set_target_properties(Kestrow_${format} PROPERTIES KST_PLUGIN_FORMAT ON)
  endif()
endforeach()

# Our libraries call JUCE code that lives in the plug-in's shared-code archive, which the format targets
# link before them: let the linker rescan the archives until every symbol is found.
foreach(kind Standalone LV2 VST3)
  if(TARGET Kestrow_${kind})
    target_link_options(Kestrow_${kind} PRIVATE "LINKER:--start-group")
  endif()
endforeach()

# The plug-ins stay loaded once a host has loaded them, whatever the host's unloading: an instance leaves
# behind what must outlive it and stays reachable from outside (the X error handler in the process's chain,
# which other handlers set later may call; function statics with destructors registered at exit; threads of
# the framework's that end after the last instance). Unloading would leave those pointing into unmapped code.
foreach(kind LV2 VST3)
  if(TARGET Kestrow_${kind})
    target_link_options(Kestrow_${kind} PRIVATE "LINKER:-z,nodelete")
  endif()
endforeach()

# Each plug-in binary exports its format's entry points and nothing else (cmake/exports-<format>.map): a host
# that opens one binary into the global scope (RTLD_GLOBAL) must not make the other bind its calls to this
# one's code, nor two releases side by side share data. Our libraries and the framework's code are compiled
# with hidden visibility too; the list also keeps out what the standard library's headers mark visible.
foreach(kind LV2 VST3)
  if(TARGET Kestrow_${kind})
    string(TOLOWER ${kind} name)
    set(map ${PROJECT_SOURCE_DIR}/cmake/exports-${name}.map)
    target_link_options(Kestrow_${kind} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET Kestrow_${kind} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endforeach()

# The LV2 entry point is ours (src/shell/ZvLv2Entry.cpp): it reads the host's options before the framework
# does. The framework's LV2 client is compiled with its descriptor function under another name, which ours
# calls; its UI descriptor and its manifest writer stay as they are.
if(TARGET Kestrow_LV2)
  target_sources(Kestrow_LV2 PRIVATE ${PROJECT_SOURCE_DIR}/src/shell/ZvLv2Entry.cpp)
  set_source_files_properties(${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp
    TARGET_DIRECTORY Kestrow_LV2
    PROPERTIES COMPILE_DEFINITIONS "lv2_descriptor=zv_juce_lv2_descriptor")
endif()

# An instance nobody looks at rests, in both plug-in formats. The framework's plug-in message thread sleeps
# until there is work instead of looking for it every millisecond: the shell's link options send its loop's
# look at the queue to ours (src/shell/ZvMessageLoop.cpp). And the frame timers of the editor's windows stop
# while a window cannot be seen (a host that only hides a closed editor; the app's window minimised): the link
# sends the framework's timer starts to src/shell/ZvFrameTimerLink.cpp, in the app too. Both hand every other
# call on unchanged. (A plug-in format links the shell through the plug-in's shared code, which does not hand
# on the shell's link options: they are taken over here.)
get_target_property(KST_SHELL_LINK_OPTIONS zv_shell INTERFACE_LINK_OPTIONS)
foreach(kind LV2 VST3 Standalone)
  if(TARGET Kestrow_${kind})
    target_link_options(Kestrow_${kind} PRIVATE ${KST_SHELL_LINK_OPTIONS})
  endif()
endforeach()
foreach(kind LV2 VST3 Standalone)
  if(TARGET Kestrow_${kind})
    target_sources(Kestrow_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/src/shell/ZvFrameTimerLink.cpp)
    target_link_options(Kestrow_${kind} PRIVATE "LINKER:--wrap=_ZN4juce5Timer12startTimerHzEi")
  endif()
endforeach()
