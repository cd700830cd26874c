# JUCE for our own libraries and tests.
#
# The plug-in target compiles the JUCE modules into itself; our libraries only need JUCE's headers and
# the same configuration, so they are built once and linked both into the plug-in and into the tests.
# `zv_juce` compiles the same module set for the test programs.

set(KST_JUCE_MODULES
  juce::juce_audio_utils juce::juce_audio_processors juce::juce_audio_devices juce::juce_audio_formats
  juce::juce_audio_basics juce::juce_gui_extra juce::juce_gui_basics juce::juce_graphics
  juce::juce_events juce::juce_data_structures juce::juce_core juce::juce_dsp)

set(KST_JUCE_DEFINITIONS
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_JACK=1
  JUCE_ALSA=1
  JUCE_USE_FLAC=0
  JUCE_USE_OGGVORBIS=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

add_library(zv_juce STATIC)
target_link_libraries(zv_juce
  PRIVATE ${KST_JUCE_MODULES}
  PUBLIC juce::juce_recommended_config_flags juce::juce_recommended_warning_flags)
target_compile_definitions(zv_juce PUBLIC ${KST_JUCE_DEFINITIONS})
target_include_directories(zv_juce INTERFACE $<TARGET_PROPERTY:zv_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(zv_juce INTERFACE $<TARGET_PROPERTY:zv_juce,COMPILE_DEFINITIONS>)
# JUCE's own sources are not ours to warn about.
set_target_properties(zv_juce PROPERTIES COMPILE_OPTIONS "-w")
# Under ThreadSanitizer JUCE's locks must be instrumented too, or a lock taken inside JUCE (a SpinLock's
# enter) hides the ordering it gives and the sanitizer reports races that are not there.
if(KST_SANITIZE STREQUAL "thread")
  target_compile_options(zv_juce PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
endif()

# Headers and configuration only: what our libraries compile against.
add_library(zv_juce_headers INTERFACE)
target_include_directories(zv_juce_headers INTERFACE $<TARGET_PROPERTY:zv_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(zv_juce_headers INTERFACE $<TARGET_PROPERTY:zv_juce,COMPILE_DEFINITIONS>)
# A test program (property KST_TEST) links JUCE's compiled modules after every library of ours that uses them.
target_link_libraries(zv_juce_headers INTERFACE $<$<BOOL:$<TARGET_PROPERTY:KST_TEST>>:zv_juce>)

# kst_library(name [sources...]): a static library of ours on JUCE's headers.
# Compiled with hidden visibility, as the framework's code in the plug-ins is: nothing of ours is a symbol a
# plug-in binary could export, so two copies in one process (the LV2 and the VST3 plug-in, or two releases)
# each keep to their own code and data.
function(kst_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC zv_juce_headers)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Everything the app and plug-ins link: each area adds its library here.
add_library(kst_app INTERFACE)
