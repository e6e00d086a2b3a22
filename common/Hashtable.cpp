#include "common/Hashtable.h"

#include <functional>

namespace Quarnel::Common
{
    namespace
    {
        // True when p points at an element of v: such an argument must be copied before the
        // vector changes.
        bool isElementOf(JVector<Object> const& v, Object const* p)
        {
            Object const* first = v.getCArray();
            if (!first || !v.getSize())
                return false;
            std::less_equal<Object const*> le;
            std::less<Object const*> lt;
            return le(first, p) && lt(p, first + v.getSize());
        }
    } // namespace

    Hashtable::Hashtable() = default;

    Hashtable::Hashtable(Hashtable const& toCopy) = default;

    Hashtable::~Hashtable() = default;

    Hashtable& Hashtable::operator=(Hashtable const& toCopy)
    {
        if (this == &toCopy)
            return *this;
        if (getSize())
        {
            // The source may be nested inside one of the entries about to be replaced.
            Hashtable fresh(toCopy);
            AssociativeContainerBase::operator=(fresh);
        }
        else
            AssociativeContainerBase::operator=(toCopy);
        return *this;
    }

    int Hashtable::indexOf(Object const& key) const
    {
        for (unsigned int i = 0; i < mKeys.getSize(); ++i)
            if (mKeys[i] == key)
                return static_cast<int>(i);
        return -1;
    }

    void Hashtable::putImplementation(Object const& key, Object const& value)
    {
        if (key.getType() == TypeCode::EG_NULL)
            return;
        if (isElementOf(mKeys, &key) || isElementOf(mValues, &key) || isElementOf(mKeys, &value) ||
            isElementOf(mValues, &value))
        {
            Object keyCopy(key);
            Object valueCopy(value);
            putImplementation(keyCopy, valueCopy);
            return;
        }
        int index = indexOf(key);
        if (index >= 0)
        {
            mKeys.setElementAt(key, static_cast<unsigned int>(index));
            mValues.setElementAt(value, static_cast<unsigned int>(index));
            return;
        }
        mKeys.addElement(key);
        mValues.addElement(value);
    }

    void Hashtable::put(Hashtable const& src)
    {
        for (unsigned int i = 0; i < src.getSize(); ++i)
        {
            Object const& key = src.mKeys[i];
            Object const* value = src.getValue(key);
            if (value)
                putImplementation(key, *value);
        }
    }

    Object const* Hashtable::getValue(Object const& key) const
    {
        int index = indexOf(key);
        return index >= 0 ? &mValues[static_cast<unsigned int>(index)] : nullptr;
    }

    Object* Hashtable::getValue(Object const& key)
    {
        int index = indexOf(key);
        return index >= 0 ? &mValues[static_cast<unsigned int>(index)] : nullptr;
    }

    bool Hashtable::contains(Object const& key) const
    {
        return indexOf(key) >= 0;
    }

    void Hashtable::remove(Object const& key)
    {
        int index = indexOf(key);
        if (index >= 0)
            removeAt(static_cast<unsigned int>(index));
    }

    void Hashtable::removeAt(unsigned int index)
    {
        if (index >= mKeys.getSize())
            return;
        mKeys.removeElementAt(index);
        mValues.removeElementAt(index);
    }

    void Hashtable::removeAllElements()
    {
        mKeys.removeAllElements();
        mValues.removeAllElements();
    }

    unsigned int Hashtable::getSize() const
    {
        return mKeys.getSize();
    }

    JVector<Object> const& Hashtable::getKeys() const
    {
        return mKeys;
    }

    Object const& Hashtable::operator[](unsigned int index) const
    {
        return mValues[index];
    }
    Object const& Hashtable::operator[](int index) const
    {
        return mValues[index];
    }
    Object& Hashtable::operator[](unsigned int index)
    {
        return mValues[index];
    }
    Object& Hashtable::operator[](int index)
    {
        return mValues[index];
    }

    bool Hashtable::operator==(Hashtable const& toCompare) const
    {
        if (getSize() != toCompare.getSize())
            return false;
        for (unsigned int i = 0; i < mKeys.getSize(); ++i)
        {
            Object const* other = toCompare.getValue(mKeys[i]);
            if (!other || !(mValues[i] == *other))
                return false;
        }
        return true;
    }

    JString& Hashtable::toString(JString& retStr, bool withTypes) const
    {
        retStr += JString(L"{");
        for (unsigned int i = 0; i < mKeys.getSize(); ++i)
        {
            if (i)
                retStr += JString(L", ");
            mKeys[i].toString(retStr, withTypes);
            retStr += JString(L"=");
            mValues[i].toString(retStr, withTypes);
        }
        return retStr += JString(L"}");
    }
} // namespace Quarnel::Common
