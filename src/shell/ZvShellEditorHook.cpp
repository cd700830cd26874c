#include "ZvShellProcessor.h"

namespace zv
{

// The processor's editor: the framework's generic parameter editor.
juce::AudioProcessorEditor* ShellProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

} // namespace zv
