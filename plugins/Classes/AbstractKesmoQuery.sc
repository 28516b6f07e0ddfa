// The language side shared by the three query units. A unit's inputs are:
// input 0, ignored (always 0); input 1, the instance identifier; then one
// control per parameter value in the plug-in's list order, the FFT settings
// taking three (window, hop, FFT size). The units read each control once
// per block, at the block start.
AbstractKesmoQuery : UGen {

	// The parameter names of the plug-in's list, in order, one entry per
	// unit input after the identifier (fftSettings appears three times).
	*controlNames { ^this.subclassResponsibility(thisMethod) }

	// Builds the unit(s) from the parameter values that precede the FFT
	// settings, the FFT settings as one array of three values, and the
	// maximum FFT size (the last parameter of every list).
	*prNewQuery { |id, leading, fftSettings, maxFFTSize|
		var units;
		units = this.multiNewList(['audio', 0, id] ++ leading
			++ this.prSpreadFFTSettings(fftSettings) ++ [maxFFTSize]);
		this.prCheckOneUnitPerInstance(units);
		^units
	}

	// [window, hop, FFT size] becomes three scalar inputs, so that the
	// settings never expand into channels. An element that is itself an
	// array expands as any other argument does.
	*prSpreadFFTSettings { |fftSettings|
		if(fftSettings.isKindOf(SequenceableCollection).not or: { fftSettings.size != 3 }) {
			Error("%: fftSettings takes three values, [window, hop, fftSize] "
				"(-1 for the automatic hop or FFT size); got %".format(this.name, fftSettings)).throw
		};
		^fftSettings.asArray
	}

	// Every unit advances the player of its instance and overwrites all of
	// its parameters each block, so two units on one instance play it at
	// twice the speed with their controls fighting. Multichannel expansion
	// over any argument but the identifier would do exactly that.
	*prCheckOneUnitPerInstance { |units|
		var all = units.asArray.flat, ids = all.collect { |unit| unit.inputs[1] };
		ids.do { |id, i|
			var first = ids.indexOfEqual(id);
			if(first != i) {
				Error(("%: channels % and % would play the same instance%; every channel "
					"needs its own identifier (one unit per instance)")
					.format(this.name, first, i, if(id.isNumber) { " (" ++ id ++ ")" } { "" })).throw
			}
		}
	}

	// The plug-in reads the identifier from a 32-bit float input: integers
	// above 2^24 are no longer all representable there.
	*maxIdentifier { ^16777216 }

	checkInputs {
		var id = inputs[1], expected = this.class.controlNames.size + 2;
		if(inputs.size != expected) {
			^"expects % inputs (0, the identifier, % parameter values), got %"
				.format(expected, expected - 2, inputs.size)
		};
		if(id.isNumber and: { id.abs > this.class.maxIdentifier }) {
			^"identifier % is above 2^24 (%): the unit's float input cannot tell it from its neighbours"
				.format(id, this.class.maxIdentifier)
		};
		inputs.do { |input, i|
			if(input.rate == \demand) {
				^"arg: '%' is demand rate; the unit reads its inputs once per block".format(this.argNameForInputAt(i))
			}
		};
		^this.checkValidInputs
	}

	argNameForInputAt { |i|
		^case
		{ i == 0 } { nil }
		{ i == 1 } { \id }
		{ this.class.controlNames[i - 2] }
	}
}
