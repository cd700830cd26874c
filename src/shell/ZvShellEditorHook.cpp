#include "ZvShellEditor.h"
#include "ZvShellProcessor.h"

namespace zv
{

// The processor's editor: the embedded page in a web view.
juce::AudioProcessorEditor* ShellProcessor::createEditor()
{
    return new ShellEditor (*this);
}

} // namespace zv
